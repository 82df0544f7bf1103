// Runs a program with both output streams in temporary files, so that the
// capture sees exactly what a file or a pipe would: no terminal, full
// buffering unless the program flushes.
#include "program_util.h"

#include <fcntl.h>
#include <signal.h>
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
  // A child inherits an ignored SIGPIPE; start it as a shell would.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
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

// The capacity the pipe of Stdout::kPipeFirstLineRead is shrunk to.
constexpr int kSmallPipeBytes = 4096;

// Reads from fd until a newline has arrived or the writer is gone, and
// returns what was read.
std::string read_first_line(int fd) {
  std::string text;
  char chunk[kSmallPipeBytes];
  while (text.find('\n') == std::string::npos) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, Streams streams,
                       Stdout stdout_target) {
  ProgramRun run;
  TempFile out;
  TempFile err;
  if (out.fd() < 0 || err.fd() < 0) {
    return run;
  }
  const int err_fd = streams == Streams::kOneFile ? out.fd() : err.fd();
  int out_fd = out.fd();
  int child_out_fd = -1;  // a descriptor opened for the child only
  int pipe_read_fd = -1;
  const bool to_pipe =
      stdout_target == Stdout::kPipeReaderGone || stdout_target == Stdout::kPipeFirstLineRead;
  if (stdout_target == Stdout::kClosed) {
    out_fd = -1;
  } else if (stdout_target == Stdout::kFullDevice) {
    child_out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (child_out_fd < 0) {
      return run;
    }
    out_fd = child_out_fd;
  } else if (to_pipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      return run;
    }
    pipe_read_fd = ends[0];
    child_out_fd = ends[1];
    out_fd = child_out_fd;
    if (stdout_target == Stdout::kPipeReaderGone) {
      close(pipe_read_fd);
      pipe_read_fd = -1;
    } else if (fcntl(pipe_read_fd, F_SETPIPE_SZ, kSmallPipeBytes) < 0) {
      close(pipe_read_fd);
      close(child_out_fd);
      return run;
    }
  }
  const pid_t pid = spawn_child(argv, out_fd, err_fd);
  if (child_out_fd >= 0) {
    close(child_out_fd);
  }
  if (pipe_read_fd >= 0) {
    if (pid >= 0) {
      run.out = read_first_line(pipe_read_fd);
    }
    close(pipe_read_fd);
  }
  if (pid < 0) {
    return run;
  }
  run.exit_status = wait_child(pid);
  if (!to_pipe) {
    run.out = out.contents();
  }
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
