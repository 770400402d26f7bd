// A program with names of its own in the global namespace, the names a
// library that kept its names there would clash with, beside every
// installed header. It builds only if the library keeps its names to
// itself. Exit status 0.
#include <zyvarn/platform/comm.h>
#include <zyvarn/platform/registry.h>
#include <zyvarn/platform/wintypes.h>
#include <zyvarn/portlist.h>
#include <zyvarn/sim/sim_comm.h>
#include <zyvarn/vcl/application.h>
#include <zyvarn/vcl/classes.h>
#include <zyvarn/vcl/messages.h>
#include <zyvarn/vcl/streaming.h>
#include <zyvarn/vcl/sysutils.h>
#include <zyvarn/vcl/threads.h>
#include <zyvarn/vcl/winuser_api.h>
#include <zyvarn/zyvarn.h>
#include <zyvarn/zyvarn_types.h>

#include <cstdio>

struct Exception {
  int code;
};
struct TObject {};
struct TComponent {};
struct TThread {};
struct TStrings {};
struct TZyvarn {};
struct EComPort {};
struct SimComm {};
struct KernelObjects {};
struct ICommServices {};
int Application = 1;
int Bind = 2;
int FoldName = 3;
int ComMessage = 4;
int ListSerialPorts = 5;
int DefaultCommServices = 6;
enum OwnSettings { br9600 = 7, sb1, smNone, evRxChar, msgPortBusy };
#ifndef _WIN32
// Elsewhere than on Windows the Win32 vocabulary is the library's too.
struct HANDLE {};
struct DCB {};
using DWORD = long long;
int CreateFileA = 12;
int SendMessageA = 13;
int EV_RXCHAR = 14;
int INVALID_HANDLE_VALUE = 15;
#endif

int main() {
  const Exception own{Application + Bind + FoldName + ComMessage + ListSerialPorts +
                      DefaultCommServices + br9600 + msgPortBusy};
  zyvarn::TZyvarn port(nullptr);
  const bool ok = !port.IsOpen() && port.BaudRate() == zyvarn::br9600;
  std::printf("own names: %d, the library's beside them: %s\n", own.code, ok ? "ok" : "wrong");
  return ok ? 0 : 1;
}
