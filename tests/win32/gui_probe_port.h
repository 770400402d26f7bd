// The port of the GUI probes that connect: the test COM port with its far
// end and modem lines (far_end.h), entered in the prefix's serial-device
// key as the one port the terminal lists. Both are checked as it is made,
// the probe's first checks.
#pragma once

#include <string>

#include "far_end.h"
#include "serialcomm_key.h"

struct ProbePort {
  ProbePort();

  const std::string com;
  FarEnd far_end;
  FarLines lines;
  SerialCommKey key;
};
