// What the shared object itself promises: it needs libc alone, exports the
// replaced entry points (the exec family among them), their fortified and
// large-file names and trackedsocket_byfd and nothing else, and imports none
// of the functions it replaces (so a preloaded copy can never call back into
// libc's versions: the exec family finds libc's own through dlsym).
#include <algorithm>
#include <set>

#include "driver_util.h"
#include "ratewall.h"

namespace {

std::string command_output(const std::string &command) {
  std::string text;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  pclose(pipe);
  return text;
}

// Names of the dynamic symbols nm lists with the given option.
std::set<std::string> dynamic_symbols(const char *option) {
  std::set<std::string> names;
  std::string text = command_output(std::string("nm -D ") + option + " '" + RATEWALL_LIBRARY + "'");
  for (const std::string &line : driver::split_lines(text)) {
    std::string name = line.substr(line.find_last_of(' ') + 1);
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

const std::set<std::string> kReplaced = {
    "socket", "fcntl", "fcntl64", "close", "send", "sendto", "recvfrom", "select", "read", "recv",
    "write", "poll", "__read_chk", "__recv_chk", "__poll_chk",
    // Every wait and read path of event loops, and the calls that reuse a
    // descriptor number behind close's back.
    "ppoll", "__ppoll_chk", "pselect", "epoll_ctl", "epoll_wait", "epoll_pwait",
#if RATEWALL_HAVE_EPOLL_PWAIT2
    "epoll_pwait2",
#endif
    "recvmsg", "readv", "__recvfrom_chk", "close_range", "dup2", "dup3",
    // Every way out: each is paced in the stream pace.
    "sendmsg", "writev", "sendfile", "sendfile64", "splice", "copy_file_range", "vmsplice",
    // The exec family: the programs a process starts keep the limiter.
    "execve", "execv", "execvp", "execvpe", "execl", "execle", "execlp", "fexecve", "execveat",
    "posix_spawn", "posix_spawnp", "system", "popen"};

TEST(SharedObject, ExportsExactlyTheEntryPoints) {
  std::set<std::string> expected = kReplaced;
  expected.insert("trackedsocket_byfd");
  std::set<std::string> exported = dynamic_symbols("--defined-only");
  ASSERT_FALSE(exported.empty()) << "nm found no symbols in " << RATEWALL_LIBRARY;
  EXPECT_EQ(exported, expected);
}

TEST(SharedObject, ImportsNoneOfTheReplacedFunctions) {
  std::set<std::string> imported = dynamic_symbols("--undefined-only");
  ASSERT_TRUE(imported.count("syscall")) << "the kernel is entered through syscall()";
  for (const std::string &name : imported) {
    EXPECT_EQ(kReplaced.count(name), 0u) << name << " is imported";
    // Nothing of the C++ runtime: no mangled names, no exception support.
    EXPECT_NE(name.rfind("_Z", 0), 0u) << name;
    EXPECT_EQ(name.find("_Unwind"), std::string::npos) << name;
    EXPECT_EQ(name.find("__gxx_personality"), std::string::npos) << name;
  }
}

TEST(SharedObject, NeedsLibcAlone) {
  std::string text = command_output(std::string("readelf -d '") + RATEWALL_LIBRARY + "'");
  std::vector<std::string> needed;
  for (const std::string &line : driver::split_lines(text)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    needed.push_back(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
  }
  if (RATEWALL_SANITIZED) {
    // The sanitizer runtimes come on top of libc; the C++ library never does.
    for (const std::string &lib : needed) EXPECT_EQ(lib.find("libstdc++"), std::string::npos);
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
  } else {
    EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
  }
}

}  // namespace
