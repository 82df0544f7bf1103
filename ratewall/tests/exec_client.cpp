// What the exec and segment tests run with the library preloaded:
//   exec_client env                  prints LD_PRELOAD, the KARVEL_* variables
//                                    it knows, and library=1 when it is loaded
//   exec_client start HOW ENV PROGRAM ARG...
//                                    starts PROGRAM through the exec function
//                                    HOW (execve, execl, posix_spawnp, ...)
//                                    with the environment ENV: "empty", or
//                                    entries joined by ',' ("A=1,B=2"); for
//                                    the calls without envp the process's
//                                    own environment is replaced by it first
//                                    (system and popen run PROGRAM ARG... by
//                                    the shell);
//                                    START_PATH, when set, is the PATH of the
//                                    calls that search for PROGRAM
//   exec_client tty                  ctty=1 when it has a controlling terminal
//   exec_client socket               one internet socket, made and closed;
//                                    socket=<fd> or socket=-1 errno=<n>
//   exec_client transfer PORT        reads a loopback connection to its end
//   exec_client upload PORT BYTES    sends BYTES with send() on a loopback
//                                    connection, then reads it to its end
//   exec_client closefds-exec PROGRAM ARG...
//                                    closes every descriptor above 2, then execs
//   exec_client limit-exec N PROGRAM ARG...
//                                    the same with the descriptor limit set to N
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

std::vector<std::string> EnvText;
std::vector<char *> Env;

char **environment(const char *entries) {
  EnvText.clear();
  if (strcmp(entries, "empty") != 0) {
    std::string all = entries;
    for (size_t begin = 0; begin <= all.size();) {
      const size_t end = all.find(',', begin);
      EnvText.push_back(all.substr(begin, end == std::string::npos ? end : end - begin));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  Env.clear();
  for (std::string &e : EnvText) Env.push_back(&e[0]);
  Env.push_back(nullptr);
  return Env.data();
}

int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

// Starts argv[0] through how; returns the exit status to end with.
int start(const char *how, char **envp, char **argv) {
  const std::string h = how;
  if (h == "execve") execve(argv[0], argv, envp);
  if (h == "execvpe") execvpe(argv[0], argv, envp);
  if (h == "execle") execle(argv[0], argv[0], argv[1], argv[1] ? argv[2] : nullptr, nullptr, envp);
  if (h == "fexecve") {
    const int fd = open(argv[0], O_RDONLY | O_CLOEXEC);
    fexecve(fd, argv, envp);
  }
  if (h == "execveat") execveat(AT_FDCWD, argv[0], argv, envp, 0);
  if (h == "vfork_execve") {
    // The child borrows the parent's memory until the exec.
    const pid_t pid = vfork();
    if (pid == 0) {
      execve(argv[0], argv, envp);
      _exit(127);
    }
    return pid < 0 ? 127 : wait_child(pid);
  }
  if (h == "posix_spawn" || h == "posix_spawnp") {
    pid_t pid = 0;
    const int error = h == "posix_spawn"
                          ? posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp)
                          : posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, envp);
    if (error != 0) {
      fprintf(stderr, "%s: %s\n", how, strerror(error));
      return 127;
    }
    return wait_child(pid);
  }
  // The calls that take the process's own environment.
  environ = envp;
  if (h == "execv") execv(argv[0], argv);
  if (h == "execvp") execvp(argv[0], argv);
  if (h == "system" || h == "popen") {
    std::string line;
    for (char **a = argv; *a; ++a) line += std::string(line.empty() ? "'" : " '") + *a + "'";
    if (h == "system") {
      const int status = system(line.c_str());
      return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    }
    FILE *out = popen(line.c_str(), "r");
    if (!out) return 127;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, out)) > 0) fwrite(chunk, 1, n, stdout);
    const int status = pclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
  }
  if (h == "execl") execl(argv[0], argv[0], argv[1], argv[1] ? argv[2] : nullptr, nullptr);
  if (h == "execlp") execlp(argv[0], argv[0], argv[1], argv[1] ? argv[2] : nullptr, nullptr);
  fprintf(stderr, "%s: %s\n", how, strerror(errno));
  return 127;
}

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    perror("connect");
    exit(3);
  }
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "env") {
    for (const char *name : {"LD_PRELOAD", "KARVEL_PACE", "KARVEL_SCOPE", "KARVEL_DOWN_BPS",
                             "KARVEL_UP_BPS", "KARVEL_LOG", "KARVEL_TREE", "OWN"}) {
      const char *value = getenv(name);
      printf("%s=%s\n", name, value ? value : "(unset)");
    }
    printf("library=%d\n", dlsym(RTLD_DEFAULT, "trackedsocket_byfd") != nullptr);
    return 0;
  }
  if (mode == "start" && argc >= 5) {
    const char *path = getenv("START_PATH");
    if (path) setenv("PATH", path, 1);
    return start(argv[2], environment(argv[3]), argv + 4);
  }
  if (mode == "tty") {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    printf("ctty=%d\n", fd >= 0);
    return 0;
  }
  if (mode == "socket") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
      printf("socket=-1 errno=%d\n", errno);
    else
      printf("socket=%d\n", fd);
    if (fd >= 0) close(fd);
    return 0;
  }
  if (mode == "transfer" && argc == 3) {
    const int fd = connect_loopback(atoi(argv[2]));
    shutdown(fd, SHUT_WR);
    static char chunk[16384];
    long received = 0;
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0) {
        perror("read");
        return 3;
      }
      if (n == 0) break;
      received += n;
    }
    close(fd);
    printf("received=%ld\n", received);
    return 0;
  }
  if (mode == "upload" && argc == 4) {
    const int fd = connect_loopback(atoi(argv[2]));
    static char chunk[16384];
    long left = atol(argv[3]), sent = 0;
    while (left > 0) {
      const ssize_t n = send(
          fd, chunk, left < static_cast<long>(sizeof chunk) ? left : sizeof chunk, MSG_NOSIGNAL);
      if (n <= 0) {
        perror("send");
        return 3;
      }
      left -= n;
      sent += n;
    }
    shutdown(fd, SHUT_WR);
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
    close(fd);
    printf("sent=%ld\n", sent);
    return 0;
  }
  if (mode == "closefds-exec" && argc >= 3) {
    // What git and ssh do before they start a helper.
    close_range(3, ~0U, 0);
    execv(argv[2], argv + 2);
    perror("execv");
    return 127;
  }
  if (mode == "limit-exec" && argc >= 4) {
    close_range(3, ~0U, 0);
    const rlim_t n = static_cast<rlim_t>(atoi(argv[2]));
    const struct rlimit limit = {n, n};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      perror("setrlimit");
      return 127;
    }
    execv(argv[3], argv + 3);
    perror("execv");
    return 127;
  }
  return 2;
}
