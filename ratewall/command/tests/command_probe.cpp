// What the ratewall command's tests run under it: reports what it was given
// (the library's variables, LD_PRELOAD, whether the library and the test's
// marker library are loaded) or moves bytes over a loopback connection.
//   command_probe env
//   command_probe socket               one internet socket, made and closed
//   command_probe payload              the same, with a send of a marker on it
//   command_probe transfer PORT BYTES  sends BYTES, then reads to the end
//   command_probe fan PORT             a child and a grandchild (forked by the
//                                      child) and itself, each a transfer of 0
//   command_probe seals                the seals of the segment KARVEL_TREE names
//   command_probe closefds-exec PROGRAM ARG...
//                                      closes every descriptor above 2, then execs
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>

namespace {

void show(const char *name) {
  const char *value = getenv(name);
  printf("%s=%s\n", name, value ? value : "(unset)");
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

// Sends bytes (in writes of up to 16 KiB), half-closes, and reads to the
// end. Returns the count read.
long transfer(int port, long bytes) {
  const int fd = connect_loopback(port);
  static char chunk[16384];
  memset(chunk, 'u', sizeof chunk);
  for (long sent = 0; sent < bytes;) {
    const size_t want = static_cast<size_t>(bytes - sent) < sizeof chunk
                            ? static_cast<size_t>(bytes - sent)
                            : sizeof chunk;
    const ssize_t n = write(fd, chunk, want);
    if (n <= 0) {
      perror("write");
      exit(3);
    }
    sent += n;
  }
  shutdown(fd, SHUT_WR);
  long received = 0;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      perror("read");
      exit(3);
    }
    if (n == 0) break;
    received += n;
  }
  close(fd);
  return received;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "env") == 0) {
    for (const char *name : {"LD_PRELOAD", "KARVEL_PACE", "KARVEL_SCOPE", "KARVEL_BPS",
                             "KARVEL_DOWN_BPS", "KARVEL_UP_BPS", "KARVEL_LOG", "KARVEL_TREE"})
      show(name);
    printf("library=%d\n", dlsym(RTLD_DEFAULT, "trackedsocket_byfd") != nullptr);
    printf("marker=%d\n", dlsym(RTLD_DEFAULT, "command_test_marker") != nullptr);
    return 0;
  }
  if (strcmp(argv[1], "socket") == 0) {
    close(socket(AF_INET, SOCK_STREAM, 0));
    return 0;
  }
  if (strcmp(argv[1], "payload") == 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Not connected: the send fails, and its trace line shows the bytes.
    if (send(fd, "marker-payload-7f3a", 19, MSG_NOSIGNAL) >= 0) return 1;
    close(fd);
    return 0;
  }
  if (strcmp(argv[1], "fan") == 0 && argc == 3) {
    const int port = atoi(argv[2]);
    const pid_t child = fork();
    pid_t grandchild = -1;
    if (child == 0) grandchild = fork();  // the child forks again
    const long got = transfer(port, 0);
    printf("received=%ld\n", got);
    fflush(stdout);
    int status = 0;
    if (child == 0 && grandchild > 0) waitpid(grandchild, &status, 0);
    if (child > 0) waitpid(child, &status, 0);
    if (child == 0 || grandchild == 0) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (strcmp(argv[1], "seals") == 0) {
    const char *path = getenv("KARVEL_TREE");
    const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    printf("seals=%d\n", fd < 0 ? -1 : fcntl(fd, F_GET_SEALS));
    return 0;
  }
  if (strcmp(argv[1], "closefds-exec") == 0 && argc >= 3) {
    // What git and ssh do before they start a helper.
    close_range(3, ~0U, 0);
    execv(argv[2], argv + 2);
    perror("execv");
    return 127;
  }
  if (strcmp(argv[1], "transfer") == 0 && argc == 4) {
    printf("received=%ld\n", transfer(atoi(argv[2]), atol(argv[3])));
    return 0;
  }
  return 2;
}
