// The Win32 errors of failed system calls, for opening and for an open port.
#include "posix_errors.h"

#include "common/kernel_objects.h"

#include <cerrno>

namespace zyvarn {

DWORD OpenPhaseError(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case ELOOP:
    case EXDEV:
    case EIO:
    case ENAMETOOLONG: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    // A non-blocking lock fails with this when someone else holds the node.
    case EWOULDBLOCK:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD NotedOpenPhaseError(int e) {
  // ENOENT and EIO both become ERROR_FILE_NOT_FOUND, so the code that tells them apart is noted
  // first.
  NoteSystemError(static_cast<DWORD>(e));
  return OpenPhaseError(e);
}

PortError PortPhaseError(int e) {
  switch (e) {
    case EIO:
    case ENXIO:
    case ENODEV:
    // EIO gives ERROR_FILE_NOT_FOUND while opening; here, true makes TtyPort mark the device gone.
    case EPIPE: return {ERROR_BAD_COMMAND, true};
    case ENOTTY: return {ERROR_NOT_SUPPORTED, false};
    case EINVAL: return {ERROR_INVALID_PARAMETER, false};
    case ENOMEM: return {ERROR_NOT_ENOUGH_MEMORY, false};
    case EACCES:
    case EPERM: return {ERROR_ACCESS_DENIED, false};
    // An unlisted code fails the call without marking the device gone.
    default: return {ERROR_GEN_FAILURE, false};
  }
}

}  // namespace zyvarn
