/* Modem lines for pseudo-terminals, loaded into Wine's processes with
 * LD_PRELOAD by the Windows test stage. A test fixture only: terminal.exe and
 * the component never depend on it.
 *
 * Principles of operation
 *   A pty has no modem lines: TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC and
 *   TIOCGICOUNT fail on it with ENOTTY. Wine turns that into
 *   ERROR_NOT_SUPPORTED for GetCommModemStatus and EscapeCommFunction, and
 *   its WaitCommEvent refuses any mask that holds a modem event. This
 *   library wraps ioctl (and __ioctl_time64, which the 32-bit ntdll calls):
 *   when the kernel answers ENOTTY to one of those requests on a pty slave
 *   that has a control file, the request is answered from that file.
 *
 *   The control file is $ZV_PTY_MODEM_DIR/ptsN for /dev/pts/N: eight
 *   little-endian 32-bit words,
 *     0 magic   "ZVML"
 *     1 out     TIOCM_DTR | TIOCM_RTS, as the program last set them
 *     2 in      TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR, set by the far end
 *     3..6      changes counted on CTS, DSR, RNG and CAR (TIOCGICOUNT)
 *     7 reads   TIOCMGET requests answered so far
 *   The far end writes words 2..6 and reads words 1 and 7; the program
 *   writes words 1 and 7 only. Each word is read and written whole, so the
 *   two never tear each other's values.
 *
 *   Wine notices line changes by polling TIOCMGET during a pending
 *   WaitCommEvent and comparing with the lines read when the wait began, so
 *   a change of word 2 is seen within a few milliseconds, but only while a
 *   wait is pending: a change made between two waits is never reported. A
 *   far end that wants each change seen first waits until word 7 has grown
 *   by a few dozen, which only a pending wait's polling does. The counters
 *   are kept for TIOCGICOUNT's readers.
 *
 *   A pty without a control file, any other descriptor and any other
 *   request get the kernel's answer unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

enum { kMagic = 0x4C4D565A /* "ZVML" */, kOut = 1, kIn = 2, kCounts = 3, kReads = 7 };
#define OUT_LINES (TIOCM_DTR | TIOCM_RTS)
#define IN_LINES (TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR)

typedef int (*ioctl_fn)(int, unsigned long, ...);

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static ioctl_fn next_ioctl(const char* name) {
  ioctl_fn f = (ioctl_fn)dlsym(RTLD_NEXT, name);
  if (!f) f = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  return f;
}

static int is_modem_request(unsigned long request) {
  return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC ||
         request == TIOCGICOUNT;
}

/* The control file of the pty slave open on fd, or -1. */
static int open_control(int fd) {
  const char* dir = getenv("ZV_PTY_MODEM_DIR");
  struct stat st;
  if (!dir || !*dir || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
  const unsigned maj = major(st.st_rdev);
  if (maj < 136 || maj > 143) return -1; /* Unix98 pty slaves */
  const unsigned n = (maj - 136) * 256 + minor(st.st_rdev);
  char path[4096];
  if (snprintf(path, sizeof path, "%s/pts%u", dir, n) >= (int)sizeof path) return -1;
  const int ctl = open(path, O_RDWR | O_CLOEXEC);
  if (ctl < 0) return -1;
  uint32_t magic = 0;
  if (pread(ctl, &magic, sizeof magic, 0) != (ssize_t)sizeof magic || magic != kMagic) {
    close(ctl);
    return -1;
  }
  return ctl;
}

static int read_word(int ctl, int index, uint32_t* value) {
  return pread(ctl, value, sizeof *value, (off_t)index * 4) == (ssize_t)sizeof *value ? 0 : -1;
}

static int write_word(int ctl, int index, uint32_t value) {
  return pwrite(ctl, &value, sizeof value, (off_t)index * 4) == (ssize_t)sizeof value ? 0 : -1;
}

/* Answers one modem request from the control file; -1 when it cannot. */
static int emulate(int ctl, unsigned long request, void* arg) {
  uint32_t out = 0, in = 0;
  if (read_word(ctl, kOut, &out) || read_word(ctl, kIn, &in)) return -1;
  if (request == TIOCGICOUNT) {
    struct serial_icounter_struct* c = arg;
    uint32_t n[4];
    for (int i = 0; i < 4; ++i)
      if (read_word(ctl, kCounts + i, &n[i])) return -1;
    memset(c, 0, sizeof *c);
    c->cts = (int)n[0];
    c->dsr = (int)n[1];
    c->rng = (int)n[2];
    c->dcd = (int)n[3];
    return 0;
  }
  int* bits = arg;
  switch (request) {
    case TIOCMGET: {
      uint32_t reads = 0;
      if (read_word(ctl, kReads, &reads)) return -1;
      *bits = (int)((out & OUT_LINES) | (in & IN_LINES));
      return write_word(ctl, kReads, reads + 1);
    }
    case TIOCMSET: out = (uint32_t)*bits & OUT_LINES; break;
    case TIOCMBIS: out |= (uint32_t)*bits & OUT_LINES; break;
    case TIOCMBIC: out &= ~((uint32_t)*bits & OUT_LINES); break;
    default: return -1;
  }
  return write_word(ctl, kOut, out);
}

static int modem_ioctl(ioctl_fn real, int fd, unsigned long request, void* arg) {
  const int saved = errno;
  int r = real(fd, request, arg);
  if (r == 0 || errno != ENOTTY || !is_modem_request(request) || !arg) return r;
  /* One request at a time: TIOCMBIS and TIOCMBIC read, change and write. */
  pthread_mutex_lock(&g_lock);
  const int ctl = open_control(fd);
  int answered = -1;
  if (ctl >= 0) {
    answered = emulate(ctl, request, arg);
    close(ctl);
  }
  pthread_mutex_unlock(&g_lock);
  if (answered != 0) {
    errno = ENOTTY;
    return -1;
  }
  errno = saved;
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  static ioctl_fn real;
  if (!real) real = next_ioctl("ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return modem_ioctl(real, fd, request, arg);
}

/* glibc's ioctl for 64-bit time on 32-bit systems; ntdll.so for i386 calls
   it instead of ioctl. */
int __ioctl_time64(int fd, unsigned long request, ...) {
  static ioctl_fn real;
  if (!real) real = next_ioctl("__ioctl_time64");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return modem_ioctl(real, fd, request, arg);
}
