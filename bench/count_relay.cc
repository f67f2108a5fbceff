// A TCP relay on the loopback that counts the bytes it carries, so that the
// traffic of every tool that bench/compare measures is counted at the same
// point and in the same way (payload bytes, without TCP/IP headers). Usage:
//   count_relay <target port>
// Listens on a free port of 127.0.0.1, prints "listening on 127.0.0.1:PORT",
// and relays every connection it accepts to 127.0.0.1:<target port>. Each
// line read on standard input is answered with one line "UP DOWN": the bytes
// carried towards the target and back since the start. The end of standard
// input ends the relay, and with it every connection still open.
//
// Threads: the main thread accepts and answers; each connection has two
// threads, one per direction, which end when their direction does.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::atomic<unsigned long long> g_up{0};
std::atomic<unsigned long long> g_down{0};

// The two sockets of one relayed connection, closed when both directions
// have ended (each holds a reference).
struct Pair {
  int client = -1;
  int target = -1;
  ~Pair() {
    close(client);
    close(target);
  }
};

// Carries bytes one way (`up`: from the client towards the target) until the
// end of the sending side. A clean end is passed on as a half close; a
// failure ends both directions at once.
void Pump(std::shared_ptr<Pair> pair, bool up) {
  const int from = up ? pair->client : pair->target;
  const int to = up ? pair->target : pair->client;
  std::atomic<unsigned long long>* counter = up ? &g_up : &g_down;
  std::vector<char> buf(256 * 1024);
  bool clean = false;
  while (true) {
    const ssize_t n = read(from, buf.data(), buf.size());
    if (n == 0) {
      clean = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        break;
      }
      done += w;
    }
    *counter += static_cast<unsigned long long>(done);
    if (done < n) {
      break;
    }
  }
  if (clean) {
    shutdown(to, SHUT_WR);
  } else {
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
  }
}

int ConnectTarget(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || atoi(argv[1]) <= 0) {
    fprintf(stderr, "usage: %s <target port>\n", argv[0]);
    return 2;
  }
  const int target_port = atoi(argv[1]);
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(lfd, 128) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    perror("count_relay: listen");
    return 1;
  }
  printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  fflush(stdout);
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {lfd, POLLIN, 0}};
  char line[256];
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      perror("count_relay: poll");
      return 1;
    }
    if (fds[0].revents != 0) {
      if (fgets(line, sizeof(line), stdin) == nullptr) {
        return 0;
      }
      printf("%llu %llu\n", g_up.load(), g_down.load());
      fflush(stdout);
    }
    if (fds[1].revents != 0) {
      const int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        continue;
      }
      const int tfd = ConnectTarget(target_port);
      if (tfd < 0) {
        close(cfd);
        continue;
      }
      NoDelay(cfd);
      NoDelay(tfd);
      auto pair = std::make_shared<Pair>();
      pair->client = cfd;
      pair->target = tfd;
      std::thread(Pump, pair, true).detach();
      std::thread(Pump, pair, false).detach();
    }
  }
}
