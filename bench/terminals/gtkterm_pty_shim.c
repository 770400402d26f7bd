/* Preloaded into GTKTerm for the bench: lets it keep a pseudo-terminal open.
 *
 * GTKTerm closes its port at once when udev has no device for the port's
 * file, and when the modem lines cannot be read. A pty has neither.
 *
 * udev: GTKTerm watches its port through udev. A pty slave (majors 136-143) has no sysfs
 * entry, so udev never has one. For such a file this answers with the
 * device of /dev/ptmx, the pseudo-terminal multiplexer, which sysfs does
 * list; every other file gets udev's own answer. Nothing is opened: udev
 * only reads sysfs.
 *
 * Modem lines: the kernel refuses TIOCMGET, TIOCMSET, TIOCMBIS and TIOCMBIC
 * on a pty (ENOTTY); on a pty slave they succeed here with every line off,
 * and setting lines has no effect, as on a port with nothing attached.
 *   gcc -shared -fPIC -O2 -o libgtktermpty.so gtkterm_pty_shim.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

typedef void* (*query_file_fn)(void* client, const char* file);
typedef void* (*query_sysfs_fn)(void* client, const char* path);

void* g_udev_client_query_by_device_file(void* client, const char* file) {
  static query_file_fn real;
  static query_sysfs_fn by_sysfs;
  if (!real) real = (query_file_fn)dlsym(RTLD_NEXT, "g_udev_client_query_by_device_file");
  if (!by_sysfs) by_sysfs = (query_sysfs_fn)dlsym(RTLD_NEXT, "g_udev_client_query_by_sysfs_path");
  void* device = real ? real(client, file) : NULL;
  if (device || !by_sysfs || !file) return device;
  struct stat st;
  if (stat(file, &st) != 0 || !S_ISCHR(st.st_mode)) return NULL;
  if (major(st.st_rdev) < 136 || major(st.st_rdev) > 143) return NULL;
  return by_sysfs(client, "/sys/devices/virtual/tty/ptmx");
}

typedef int (*ioctl_fn)(int fd, unsigned long request, void* arg);

int ioctl(int fd, unsigned long request, ...) {
  static ioctl_fn real;
  if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const int rc = real(fd, request, arg);
  if (rc == 0 || errno != ENOTTY) return rc;
  if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC)
    return rc;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) < 136 ||
      major(st.st_rdev) > 143) {
    errno = ENOTTY;
    return rc;
  }
  if (request == TIOCMGET && arg) *(int*)arg = 0;
  return 0;
}
