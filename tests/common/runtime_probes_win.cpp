// Test helpers of the runtime suite on Windows.
#include <windows.h>
#include <tlhelp32.h>

#include "common/runtime_probes.h"

using namespace zyvarn;

int LiveThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  // The snapshot holds the threads of the whole system, so the owner is compared.
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == self) ++n;
  CloseHandle(snap);
  return n;
}

bool MainThreadHasPendingSend() {
  // The high word holds the kinds of message waiting now, whenever they came.
  return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
}

void ForgetMainThreadSends() { GetQueueStatus(QS_SENDMESSAGE); }

bool MainThreadHasNewSend() {
  // The low word holds what arrived since the last query, and this call clears it again.
  return (LOWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
}
