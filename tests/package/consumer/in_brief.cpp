// The component in brief: a port on the simulated device, a request sent,
// the reply read where it arrives.
#include <zyvarn/using.h>  // the component's names without zyvarn::

#include <cstdio>
#include <string>

int main() {
  SimComm sim("COM3");          // the simulated device; without it, the system's own ports
  TZyvarn port(nullptr, &sim);  // no owner: this program deletes it (here: at its end)
  port.SetPort("COM3");         // on Linux also a name under /dev, or "loopback"
  port.SetBaudRate(br115200);
  std::string reply;
  // Handlers run on the main thread (smThreadSync), here inside Run.
  port.OnRxChar = [&](TObject*, int count) {
    std::string s;
    port.ReadText(s, count);
    reply += s;
    if (reply.find('\n') != std::string::npos) Application->Terminate();
  };
  try {
    port.Open();  // EComPort with message 1 (no such port) or 2 (busy) on failure
    port.WriteText("AT\r");
    sim.Feed("OK\r\n");  // the far end answers
    Application->Run();
    port.Close();
  } catch (const EComPort& e) {
    // The message is one of the table's (Windows-1251); the number and the
    // system's own error tell a program which.
    std::fprintf(stderr, "message %d, system error %lu\n", e.Number(),
                 static_cast<unsigned long>(e.SystemError()));
    return 1;
  }
  std::printf("sent AT, the far end got %zu bytes, the reply is %zu bytes\n", sim.TakeSent().size(),
              reply.size());
  return reply == "OK\r\n" ? 0 : 1;
}
