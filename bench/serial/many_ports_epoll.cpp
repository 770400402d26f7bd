// The N-port benchmark's reference: one thread, one epoll set over every
// port's slave descriptor, one read per ready descriptor (one delivery),
// the same check and the same answer to a request as ours.
//
//   many_ports_epoll <memfd> <slave path>...
// Prints "ready" once every port is open; ends at the stop byte.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "many_ports_shared.h"

using namespace manyports;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const std::size_t n = std::size_t(argc - 2);
  Shared* sh = MapShared(std::atoi(argv[1]), n);
  if (!sh) bench::Die("mmap");
  sh->vmBeforeKb = VmSizeKb();
  Stream stream;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds(n);
  for (std::size_t i = 0; i < n; ++i) {
    fds[i] = open(argv[i + 2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fds[i] < 0) bench::Die(argv[i + 2]);
    termios t;
    tcgetattr(fds[i], &t);
    cfmakeraw(&t);
    tcsetattr(fds[i], TCSANOW, &t);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) != 0) bench::Die("epoll_ctl");
  }
  bench::Say("ready");
  epoll_event evs[64];
  char buf[4096];
  for (bool end = false; !end;) {
    int k = epoll_wait(ep, evs, 64, -1);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) bench::Die("epoll_wait");
    for (int e = 0; e < k; ++e) {
      std::size_t i = evs[e].data.u64;
      ssize_t r = read(fds[i], buf, sizeof buf);
      if (r <= 0) continue;
      end |= Take(sh, stream, i, buf, std::size_t(r), [&](unsigned char b) {
        if (write(fds[i], &b, 1) != 1) bench::Die("answer");
      });
    }
  }
  for (int fd : fds) close(fd);
  return 0;
}
