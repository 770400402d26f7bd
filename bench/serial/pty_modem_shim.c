/* Linked into the libserialport contender only.
 *
 * libserialport 0.1.1 reads and sets the modem lines while it opens and
 * configures a port (TIOCMGET, TIOCMBIS/TIOCMBIC), and gives up when the
 * device refuses. A pseudo-terminal has no modem lines and refuses them with
 * ENOTTY, so the library cannot open one at all. This definition of ioctl
 * sits in the executable, ahead of the C library's for every shared library
 * too; for those four requests on a pty slave that refuses them it answers
 * as a device with every line off would, and passes everything else on
 * untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

static int (*real_ioctl)(int, unsigned long, void*);

static int is_pty_slave(int fd) {
  struct stat st;
  /* UNIX98 pty slaves: majors 136 to 143. */
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
         major(st.st_rdev) <= 143;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, void*))dlsym(RTLD_NEXT, "ioctl");
  int r = real_ioctl(fd, request, arg);
  if (r == -1 && (errno == ENOTTY || errno == EINVAL) && is_pty_slave(fd)) {
    switch (request) {
      case TIOCMGET: *(int*)arg = 0; return 0;
      case TIOCMSET:
      case TIOCMBIS:
      case TIOCMBIC: return 0;
    }
  }
  return r;
}
