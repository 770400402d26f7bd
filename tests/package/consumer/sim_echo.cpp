// Drives TZyvarn against the simulated device, holding its far end: what
// the component writes reaches the line, what the far end sends is read.
// Exit status: 0 when both ways carried the bytes unchanged, 1 when not,
// 2 when the component raised.
#include <zyvarn/sim/sim_comm.h>
#include <zyvarn/zyvarn.h>
#include <zyvarn/using.h>

#include <cstdio>
#include <string>

int main() {
  using namespace std::string_literals;
  const std::string request = "AT+GMR\r\0\xff"s;
  const std::string reply = "OK\r\n\0\x80"s;
  try {
    SimComm sim("COM5");
    TZyvarn port(nullptr, &sim);
    port.SetPort("COM5");
    port.SetSyncMethod(smNone);
    port.Open();
    if (!sim.IsOpen()) {
      std::fprintf(stderr, "sim: the device was not opened\n");
      return 1;
    }

    const int written = port.WriteText(request);
    const std::string line = sim.TakeSent();
    sim.Feed(reply);
    std::string received;
    const int read = port.ReadText(received, static_cast<int>(reply.size()));
    port.Close();

    if (written != static_cast<int>(request.size()) || line != request) {
      std::fprintf(stderr, "sim: wrote %d bytes, the line got %zu\n", written, line.size());
      return 1;
    }
    if (read != static_cast<int>(reply.size()) || received != reply) {
      std::fprintf(stderr, "sim: read %d of %zu bytes\n", read, reply.size());
      return 1;
    }
    if (sim.IsOpen()) {
      std::fprintf(stderr, "sim: the device is still open after Close\n");
      return 1;
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "sim: %s: %s\n", e.ClassName(), e.Message().c_str());
    return 2;
  }
  std::printf("sim: request and reply carried unchanged\n");
  return 0;
}
