// A pseudo-terminal pair for the Linux device tests: the port opens the
// slave by its name ("pts/N", a device name below /dev); the test drives
// the master as the far end.
//
// The header stays clear of <termios.h>, so a test may include
// <asm/termbits.h> to read settings back with TCGETS2.
#pragma once

#include <string>

namespace zvtest {

class PtyPair {
 public:
  struct Options {
    // The line discipline raw from the start (cfmakeraw through the
    // master), as a port would set it.
    bool raw = false;
    // The master never blocks: a flood with nobody reading must stop.
    bool nonBlockingMaster = false;
  };

  PtyPair() : PtyPair(Options{}) {}
  explicit PtyPair(Options options);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // Both ends open.
  bool ok() const { return master >= 0 && slave >= 0; }
  // The far end vanishes: the port's reads and writes then fail.
  void CloseMaster();
  // The test's own descriptor of the slave (kept for reading settings
  // back) is closed, so that only the port holds the slave.
  void DropSlave();

  // Writes all of `bytes` to the master (a blocking master).
  bool Send(const std::string& bytes) const;
  // Reads exactly n bytes from the master, or fewer when none come for the
  // bound of bounded_wait.h.
  std::string Receive(std::size_t n) const;
  // Whatever the master can read without waiting.
  std::string Drain() const;

  int master = -1;
  int slave = -1;
  std::string path;  // /dev/pts/N
  std::string name;  // pts/N, the port name
};

}  // namespace zvtest
