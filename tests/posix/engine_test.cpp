// The request engine over a medium the test holds: whatever waits, the I/O
// loop gives the port no turn until something can change.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "port_fixture.h"
#include "posix/port_engine.h"

using namespace zyvarn;

using namespace zvtest;

namespace {
// A line held back by flow control: it takes the first byte offered and
// nothing after, and the byte it took never leaves, so the engine keeps
// looking whether the output has drained. It counts the I/O loop's turns.
class HeldLine final : public PortEngine {
 public:
  static std::shared_ptr<HeldLine> Create(KernelObjects& objects) {
    std::shared_ptr<HeldLine> line(new HeldLine(objects));
    line->StartIo();
    return line;
  }
  ~HeldLine() override { Close(); }

  int Turns() {
    std::lock_guard lock(mutex_);
    return turns_;
  }

 private:
  explicit HeldLine(KernelObjects& objects) : PortEngine(objects) {}

  DWORD SetupLocked(DWORD, DWORD) override { return 0; }
  DWORD ApplyLocked(const LineSettings&) override { return 0; }
  long ReadSomeLocked(char*, std::size_t) override { return 0; }
  long WriteSomeLocked(const char*, std::size_t count) override {
    const std::size_t n = std::min(count, room_);
    room_ -= n;
    return static_cast<long>(n);
  }
  DWORD QueuesLocked(DWORD* in, DWORD* out) override {
    *in = 0;
    *out = 1;
    return 0;
  }
  DWORD TakeErrorsLocked(DWORD* ce) override {
    *ce = 0;
    return 0;
  }
  DWORD ModemStatusLocked(DWORD* ms) override {
    *ms = 0;
    return 0;
  }
  DWORD EscapeLocked(DWORD) override { return 0; }
  DWORD FlushLocked(bool, bool) override { return 0; }
  bool OutputDrainedLocked(Clock::duration* recheck) override {
    *recheck = std::chrono::milliseconds(5);
    return false;
  }
  void SawLocked(std::uint32_t) override { ++turns_; }

  std::size_t room_ = 1;
  int turns_ = 0;
};

struct Overlapped : OVERLAPPED {
  explicit Overlapped(KernelObjects& objects) : OVERLAPPED{}, objects_(objects) {
    hEvent = objects.CreateEvent(true, false);
  }
  ~Overlapped() { objects_.Remove(hEvent); }
  bool Done(DWORD ms) { return objects_.Wait(1, &hEvent, false, ms) == WAIT_OBJECT_0; }
  KernelObjects& objects_;
};
}  // namespace

TEST(Engine, AWriteHeldWhileTheDrainIsWatchedLeavesTheThreadAsleep) {
  KernelObjects objects;
  auto line = HeldLine::Create(objects);
  COMMTIMEOUTS none{};  // no write timeout: the held write waits for room
  ASSERT_TRUE(line->SetCommTimeouts(none));

  // The first byte is taken, so the engine looks at the drain now and then.
  Overlapped first(objects);
  DWORD done = 0;
  ASSERT_TRUE(line->WriteFile("a", 1, &done, &first));
  EXPECT_EQ(done, 1u);

  // The next write is held. Until room is made only its own timeout could
  // end it, and it has none: the drain is looked at again after the write.
  Overlapped held(objects);
  ASSERT_FALSE(line->WriteFile("bbbb", 4, &done, &held));
  ASSERT_EQ(LastErrorCode(), ERROR_IO_PENDING);
  const int before = line->Turns();
  EXPECT_FALSE(held.Done(300));
  const int woken = line->Turns() - before;
  EXPECT_LT(woken, 10) << "the I/O loop gave the port " << woken << " turns with nothing to do";

  ASSERT_TRUE(line->PurgeComm(PURGE_TXABORT));
  ASSERT_TRUE(held.Done(kPatienceMs));
  line->Close();
}
