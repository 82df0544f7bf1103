// Runs a program with both output streams in temporary files, so that the
// capture sees exactly what a file or a pipe would: no terminal, full
// buffering unless the program flushes.
#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

// A temporary file that is removed when it goes out of scope.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr ? dir : "/tmp") + "/graphprograms-run-XXXXXX";
    fd_ = mkstemp(&path_[0]);
  }
  ~TempFile() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Returns the pid of the started child, or -1. An out_fd of -1 starts the
// child with its standard output closed.
pid_t spawn_child(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Returns the exit status of the child, or -1 when it did not exit normally.
int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, Streams streams, Stdout stdout_target) {
  ProgramRun run;
  TempFile out;
  TempFile err;
  if (out.fd() < 0 || err.fd() < 0) {
    return run;
  }
  const int err_fd = streams == Streams::kOneFile ? out.fd() : err.fd();
  int out_fd = out.fd();
  int full_fd = -1;
  if (stdout_target == Stdout::kClosed) {
    out_fd = -1;
  } else if (stdout_target == Stdout::kFullDevice) {
    full_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full_fd < 0) {
      return run;
    }
    out_fd = full_fd;
  }
  const pid_t pid = spawn_child(argv, out_fd, err_fd);
  if (full_fd >= 0) {
    close(full_fd);
  }
  if (pid < 0) {
    return run;
  }
  run.exit_status = wait_child(pid);
  run.out = out.contents();
  run.err = err.contents();
  return run;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
