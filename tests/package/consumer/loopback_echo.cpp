// Opens the built-in loopback port with TZyvarn, writes every byte value
// and reads them back. Exit status: 0 when the bytes came back unchanged,
// 1 when they did not, 2 when the component raised.
#include <zyvarn/using.h>
#include <zyvarn/zyvarn.h>

#include <cstdio>
#include <string>

int main() {
  std::string sent;
  for (int i = 0; i < 256; ++i) sent.push_back(static_cast<char>(i));
  sent += "AT\r";

  try {
    TZyvarn port(nullptr);
    port.SetPort("loopback");
    port.SetBaudRate(br115200);
    port.SetSyncMethod(smNone);
    // A read waits for its whole count, for at most 10 s.
    port.Timeouts()->SetReadInterval(0);
    port.Timeouts()->SetReadTotalMultiplier(0);
    port.Timeouts()->SetReadTotalConstant(10000);
    port.Open();

    const int written = port.WriteText(sent);
    std::string received;
    const int read = port.ReadText(received, static_cast<int>(sent.size()));
    port.Close();

    if (written != static_cast<int>(sent.size()) || read != written || received != sent) {
      std::fprintf(stderr, "loopback: wrote %d of %zu bytes, read %d; %s\n", written, sent.size(),
                   read, received == sent ? "same bytes" : "different bytes");
      return 1;
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "loopback: %s: %s\n", e.ClassName(), e.Message().c_str());
    return 2;
  }
  std::printf("loopback: %zu bytes came back unchanged\n", sent.size());
  return 0;
}
