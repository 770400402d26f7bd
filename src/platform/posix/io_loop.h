// The I/O thread of the POSIX device layer: one for all the open ports of a
// process.
//
// Principles of operation
//   The loop is one thread with one epoll set and one eventfd. A port joins
//   it when it opens (IoRegistration::Join) and leaves when it closes; the
//   first to join starts the thread, the last to leave ends it (and a new
//   open starts it again). A process that has closed its ports so holds no
//   thread and no descriptor of the device layer, as before it opened the
//   first one, which is what a program that checks for leaks after a close
//   finds; an open after the last close pays for one thread, as every open
//   did while each port had a thread of its own.
//
//   What the loop keeps per port: the port's device descriptor in its set,
//   if it has one, tagged with the registration (a slot number and a serial
//   number of that slot, never a pointer), so an event that epoll reports
//   for a port that has just left finds no port and is dropped; the epoll
//   events reported since the port's last turn; whether the port is due;
//   and the port's next deadline, in one ordered set for all ports.
//
//   The loop sleeps in epoll_wait until a descriptor reports, a port is
//   marked due (Due: the eventfd is written only while the loop sleeps and
//   has not been woken yet, so marks that come together cost one write and
//   a port already due costs nothing) or the nearest deadline of all ports
//   falls. Then it runs the turn of each port that is due, one after
//   another, each under that port's own lock (IoClient::IoTurn takes it).
//   A port that is marked due during its own turn or another's gets its
//   turn in the next round, after the loop has looked at the descriptors
//   again, so no port can keep the others from theirs.
//
//   Locks: the loop's own lock guards its tables and is held only for a
//   few steps at a time. Ports call into the loop with their own lock held
//   (port, then loop); the loop therefore never holds its lock while it
//   runs a turn, which takes the port's lock. Leaving waits until the loop
//   is out of the port's turn, so the port's lock must not be held then.
//
//   A turn must never block: the loop is the I/O thread of every port, and
//   a turn that waits stalls all of them. The ports' turns keep to this
//   (see port_engine.h).
//
//   A child forked while ports are open has no thread of its parent's loop,
//   and the loop's epoll set is shared with the parent: the child forgets
//   the loop (its first port starts one of its own), and ports it holds
//   from its parent get no turns and leave the set alone.
//
// Thread safety: IoRegistration's calls come from the port that owns it,
// with the port's lock held, except Leave (without it); the loop serves any
// number of registrations from any threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zyvarn {

class IoLoop;

// What the loop serves.
class IoClient {
 public:
  // The client's turn, on the loop's thread, without the loop's lock:
  // `events` are the epoll events its descriptor reported since the last
  // turn (0: the turn came for a mark or a deadline). It must not block.
  virtual void IoTurn(std::uint32_t events) = 0;

 protected:
  ~IoClient() = default;
};

// A client's place in the process's loop.
class IoRegistration {
 public:
  using Clock = std::chrono::steady_clock;

  IoRegistration() = default;
  ~IoRegistration() { Leave(); }
  IoRegistration(const IoRegistration&) = delete;
  IoRegistration& operator=(const IoRegistration&) = delete;

  // Joins the loop, starting its thread when this is the first client. 0,
  // or the errno of what could not be made (the set, the eventfd, the
  // thread).
  int Join(IoClient* client);
  // The client's descriptor enters the set with these epoll events
  // (EPOLLHUP and EPOLLERR are reported whatever they are); Rewatch changes
  // them, Unwatch takes it out. 0 or an errno.
  int Watch(int fd, std::uint32_t events);
  int Rewatch(std::uint32_t events);
  void Unwatch();
  // Asks for a turn as soon as the loop can give one.
  void Due();
  // The client's next turn falls at `when` (none: only when it is due or
  // its descriptor reports). Replaces the time set before.
  void Schedule(std::optional<Clock::time_point> when);
  // Takes the descriptor out of the set, leaves the loop and returns once
  // the loop is out of the client's turn; no turn comes after it. The last
  // client to leave ends the loop's thread. Without the client's lock (a
  // turn takes it). Safe to call again.
  void Leave();

 private:
  // Joined, and in the process that joined (not a child forked since).
  bool Live() const;

  IoLoop* loop_ = nullptr;
  std::uint64_t tag_ = 0;
  int fd_ = -1;
  std::uint32_t forks_ = 0;  // the process's forks when it joined
};

}  // namespace zyvarn
