// What the new-connection figure of the command bench runs, alone and under
// the command: COUNT connections one after another to a loopback PORT, each
// sending a short request and reading the reply to its end, as a client of
// short exchanges does. Prints the seconds the connections took, timed
// inside the process (no start or exit of a program in the figure), and
// the bytes received.
//   ratewall_connect_client PORT COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr char kRequest[] = "GET /short HTTP/1.0\r\n\r\n";

double monotonic() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  const int port = atoi(argv[1]), count = atoi(argv[2]);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  long received = 0;
  const double begin = monotonic();
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        send(fd, kRequest, sizeof kRequest - 1, 0) != static_cast<ssize_t>(sizeof kRequest - 1)) {
      perror("connection");
      return 1;
    }
    char reply[4096];
    ssize_t n;
    while ((n = read(fd, reply, sizeof reply)) > 0) received += n;
    close(fd);
  }
  printf("seconds=%.6f received=%ld\n", monotonic() - begin, received);
  return 0;
}
