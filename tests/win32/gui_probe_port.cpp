// The GUI probes' test port and its place in the serial-device key.
#include "gui_probe_port.h"

#include "gui_probe_support.h"

ProbePort::ProbePort() : com(TestComName()) {
  Check(!com.empty() && far_end.Connected() && lines.Available(),
        "a COM port with a far end and modem lines");
  Check(key.ok() && key.SetSz("\\Device\\Serial250", com.c_str()) == ERROR_SUCCESS,
        "serial-device key holds the test port");
}
