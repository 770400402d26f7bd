// The Win32 error of a failed system call of the Linux device layer, one
// mapping for each phase of a port's life.
//
//   Opening (naming, examining, opening and locking the node, preparing the
//   terminal): a node that is missing, leads out of /dev, is not a device
//   or has hung up is a missing port (ERROR_FILE_NOT_FOUND); one that is
//   held by someone else or not ours to open is ERROR_ACCESS_DENIED.
//
//   An open port's calls: a hang-up (EIO, ENXIO, ENODEV, EPIPE) means the
//   device has gone, which the caller records; the call then fails with
//   ERROR_BAD_COMMAND, as every later one does.
#pragma once

#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

DWORD OpenPhaseError(int e);
// The same, with e noted as the system's code of the error the calling
// thread reports next (NoteSystemError), for a failure a caller will see.
DWORD NotedOpenPhaseError(int e);

struct PortError {
  DWORD code;
  bool gone;  // the device has gone away
};
PortError PortPhaseError(int e);

}  // namespace zyvarn
