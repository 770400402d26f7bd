// Data transfer: requests, blocking text operations and the receive count.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/bounded_wait.h"
#include "common/sim_fixture.h"

using namespace zyvarn;

namespace {
// Runs `action` once `ready` holds, from another thread; bounded.
class FarEnd {
 public:
  // The lambda copies both callables into the thread, but whatever those callables captured by
  // reference must outlive this object. The outcome of the wait isn't looked at, so after 20
  // seconds without the condition the action still runs and can release a blocked test thread.
  FarEnd(std::function<bool()> ready, std::function<void()> action)
      : thread_([=] {
          zvtest::WaitUntil(ready, std::chrono::seconds(20));
          action();
        }) {}
  // Joining is required: destroying a joinable std::thread terminates the program. It also keeps
  // the test's scope alive until the action has finished using it.
  ~FarEnd() { thread_.join(); }

 private:
  std::thread thread_;
};
}  // namespace

using Transfer = SimFixture;

TEST_F(Transfer, WriteTextSendsTheBytesAndReleasesItsRequest) {
  OpenPort();
  // The baseline is taken after opening, so what the open port itself holds is not mistaken for a
  // leak.
  const std::size_t handles = sim.LiveHandles();
  std::string all;
  // All 256 byte values, including 0 and those above 0x7F, show that the text is sent by length
  // and not cut at a NUL.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(port.WriteText(all), 256);
  EXPECT_EQ(sim.TakeSent(), all);
  EXPECT_EQ(port.WriteText("AT"), 2);
  EXPECT_EQ(sim.TakeSent(), "AT");
  EXPECT_EQ(sim.LiveHandles(), handles);
}

TEST_F(Transfer, EmptyTextStartsNoWriteOpenOrClosed) {
  EXPECT_EQ(port.WriteText(""), 0);
  PPortRequest none = nullptr;
  // Zero length is decided before the request and the port are examined, so a null request on a
  // closed port still gives 0 and not a message.
  EXPECT_EQ(port.StartWriteText("", none), 0);
  EXPECT_EQ(sim.CountOf("WriteFile"), 0u);
  OpenPort();
  EXPECT_EQ(port.WriteText(""), 0);
  EXPECT_EQ(sim.CountOf("WriteFile"), 0u);
}

TEST_F(Transfer, PendingWriteCompletesWithTheCountTheDeviceTook) {
  OpenPort();
  sim.HoldWrites(true);
  // WriteText blocks this thread, so the release has to come from another one. Waiting for one
  // pending write keeps the release from running before there is anything to release.
  FarEnd farEnd([&] { return sim.PendingWrites() == 1; }, [&] { sim.ReleaseWrites(); });
  EXPECT_EQ(port.WriteText("hello"), 5);
  EXPECT_EQ(sim.Sent(), "hello");
}

TEST_F(Transfer, StartedRequestsAreAwaitedAndMayBeReused) {
  OpenPort();
  PPortRequest req = nullptr;
  port.NewRequest(req);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(port.AwaitRequest(req), 0) << "a never-started request is complete with 0 bytes";
  // A start returns the bytes moved when the transfer finishes at once, here 3, and 0 when it
  // stays pending, as in the cancellation test.
  EXPECT_EQ(port.StartWriteText("abc", req), 3) << "finished at once";
  EXPECT_EQ(req->Direction, rdWrite);
  EXPECT_EQ(req->BufferSize, 3);
  EXPECT_EQ(std::string(req->Buffer, 3), "abc");
  EXPECT_EQ(port.AwaitRequest(req), 3) << "a write that finished at once still reports its count";
  sim.Feed("xyz");
  char buf[8];
  // The 3 queued bytes satisfy a request for up to 8. They go into the caller's buffer, not into
  // the request's own one, which serves writes.
  EXPECT_EQ(port.StartRead(buf, 8, req), 3);
  EXPECT_EQ(req->Direction, rdRead);
  EXPECT_EQ(std::string(req->Buffer, 3), "abc") << "a read leaves the earlier copy in place";
  EXPECT_EQ(port.AwaitRequest(req), 3);
  port.DisposeRequest(req);
  EXPECT_EQ(req, nullptr);
}

TEST_F(Transfer, ReadTextReturnsWhatIsQueuedAtOnce) {
  OpenPort();
  std::string text = "old";
  EXPECT_EQ(port.ReadText(text, 0), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(port.ReadText(text, -5), 0);
  // The explicit length 4 matters: built from the literal alone, the string would end at the NUL
  // and hold just "a".
  sim.Feed(std::string("a\0cd", 4));
  EXPECT_EQ(port.ReadText(text, 10), 4);
  EXPECT_EQ(text, std::string("a\0cd", 4));
  EXPECT_EQ(port.ReadText(text, 10), 0) << "nothing queued: returns at once";
  EXPECT_EQ(text, "");
  sim.Feed("12345");
  EXPECT_EQ(port.ReadText(text, 2), 2);
  EXPECT_EQ(text, "12");
  // Five bytes fed less two read leaves three, so a short read doesn't discard the rest of the
  // queue.
  EXPECT_EQ(port.PendingInput(), 3);
}

TEST_F(Transfer, NoRequestRaisesMessage5BeforeAnyDeviceCall) {
  OpenPort();
  PPortRequest none = nullptr;
  char buf[4];
  EXPECT_COM_MESSAGE(port.StartWrite("ab", 2, none), 5);
  EXPECT_COM_MESSAGE(port.StartRead(buf, 4, none), 5);
  EXPECT_COM_MESSAGE(port.AwaitRequest(none), 5);
  EXPECT_COM_MESSAGE(port.StartWriteText("ab", none), 5);
  std::string text;
  EXPECT_COM_MESSAGE(port.StartReadText(text, 6, none), 5);
  EXPECT_EQ(text.size(), 6u) << "the length is set before the request is looked at";
  // With a count of 0 the missing request is not reported; the text is emptied and the call
  // succeeds.
  EXPECT_EQ(port.StartReadText(text, 0, none), 0);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(DeviceCalls().empty());
}

TEST_F(Transfer, NegativeCountsRaiseTheirMessageBeforeAnyDeviceCall) {
  // A negative count would reach the device as a count near 4 GiB and let
  // a read run past the caller's buffer.
  PPortRequest req = nullptr;
  port.NewRequest(req);
  struct Row {
    const char* name;
    bool open;
    bool write;
    // Seen as unsigned 32-bit values, -1 is 4294967295 and INT32_MIN is 2147483648.
    std::int32_t count;
  } rows[] = {
      {"read -1, closed", false, false, -1},
      {"write -1, closed", false, true, -1},
      {"read -1, open", true, false, -1},
      {"write -1, open", true, true, -1},
      {"read INT32_MIN, open", true, false, INT32_MIN},
      {"write INT32_MIN, open", true, true, INT32_MIN},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The port stays open once a row has opened it, so the closed rows must come first in the
    // table.
    if (row.open && !port.IsOpen()) OpenPort();
    if (row.open) {
      sim.Feed("queued");
      // Leaves a known copy, "old" with size 3, in the request, so that a refused call which
      // altered it would show up below.
      EXPECT_EQ(port.StartWriteText("old", req), 3);
      EXPECT_EQ(port.AwaitRequest(req), 3);
      sim.TakeSent();
    }
    // Forgets the calls made by the setup above; otherwise its own write would spoil the zero
    // counts checked below.
    sim.ClearCalls();
    char buf[64] = {};
    if (row.write) {
      EXPECT_COM_MESSAGE(port.StartWrite("data", row.count, req), 3);
    } else {
      EXPECT_COM_MESSAGE(port.StartRead(buf, row.count, req), 4);
    }
    EXPECT_EQ(sim.CountOf("ReadFile") + sim.CountOf("WriteFile"), 0u);
    EXPECT_TRUE(DeviceCalls().empty());
    if (row.open) {
      EXPECT_EQ(std::string(req->Buffer, static_cast<std::size_t>(req->BufferSize)), "old")
          << "a refused write keeps the request as it was";
      EXPECT_EQ(port.PendingInput(), 6) << "nothing was read";
      std::string text;
      // Besides proving the input intact, this drains the 6 bytes, so the next row again starts
      // from an empty queue and counts 6.
      EXPECT_EQ(port.ReadText(text, 64), 6);
      EXPECT_EQ(sim.Sent(), "");
    }
  }
  // Nothing to transfer stays nothing, whatever the request.
  sim.ClearCalls();
  PPortRequest none = nullptr;
  std::string text = "old";
  // Unlike StartRead, which raises message 4 for a negative count, the text form treats zero and
  // below as nothing to read.
  EXPECT_EQ(port.StartReadText(text, -1, none), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(port.StartReadText(text, INT32_MIN, req), 0);
  EXPECT_EQ(port.ReadText(text, INT32_MIN), 0);
  EXPECT_EQ(sim.CountOf("ReadFile"), 0u);
  port.DisposeRequest(req);
}

TEST_F(Transfer, CancelledTransfersFailWhenAwaited) {
  OpenPort();
  // A zero interval turns off the gap timeout, and the 5000 ms total keeps a read with no input
  // pending, so there is something to cancel.
  port.Timeouts()->SetReadInterval(0);
  port.Timeouts()->SetReadTotalConstant(5000);
  PPortRequest rd = nullptr, wr = nullptr;
  port.NewRequest(rd);
  port.NewRequest(wr);
  char buf[16];
  EXPECT_EQ(port.StartRead(buf, 16, rd), 0);
  sim.HoldWrites(true);
  EXPECT_EQ(port.StartWriteText("pending", wr), 0);
  port.CancelTransfers();
  // Both starts returned 0 without an error, so the cancellation surfaces at the await, with the
  // message of the direction: 4 for reading, 3 for writing.
  EXPECT_COM_MESSAGE(port.AwaitRequest(rd), 4);
  EXPECT_COM_MESSAGE(port.AwaitRequest(wr), 3);
  // A failed await doesn't dispose of the request; the caller still has to.
  port.DisposeRequest(rd);
  port.DisposeRequest(wr);
  EXPECT_EQ(sim.Sent(), "");
}

TEST_F(Transfer, RefusedAndFailedTransfersRaiseByDirectionAndReleaseTheirRequest) {
  OpenPort();
  const std::size_t handles = sim.LiveHandles();
  std::string text;
  struct Row {
    const char* name;
    const char* service;
    bool write;
    int message;
  } rows[] = {{"WriteFile refused", "WriteFile", true, 3},
              {"ReadFile refused", "ReadFile", false, 4},
              {"a write's result fails", "GetOverlappedResult", true, 3},
              {"a read's result fails", "GetOverlappedResult", false, 4},
              {"a write's wait fails", "WaitForSingleObject", true, 3},
              {"a read's wait fails", "WaitForSingleObject", false, 4}};
  // Each row breaks one service at one stage: the start, the wait or the fetching of the result.
  // The message follows the direction, not the stage that failed.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sim.FailService(r.service);
    if (r.write) {
      EXPECT_COM_MESSAGE(port.WriteText("data"), r.message);
    } else {
      EXPECT_COM_MESSAGE(port.ReadText(text, 7), r.message);
      // The string is sized to the requested count before the read and cut to the received count
      // after success, so a failure leaves it at 7.
      EXPECT_EQ(text.size(), 7u) << "a failed read keeps the length it was given";
    }
    // Restored before the next row, so that each failure comes from a single broken service.
    sim.RestoreService(r.service);
    EXPECT_EQ(sim.LiveHandles(), handles) << r.service;
  }
}

TEST_F(Transfer, AClosedComponentFailsWithItsUsualMessages) {
  PPortRequest req = nullptr;
  port.NewRequest(req);
  char buf[4];
  std::string text;
  EXPECT_COM_MESSAGE(port.StartWrite("a", 1, req), 3);
  EXPECT_COM_MESSAGE(port.StartRead(buf, 4, req), 4);
  EXPECT_COM_MESSAGE(port.WriteText("a"), 3);
  EXPECT_COM_MESSAGE(port.ReadText(text, 1), 4);
  EXPECT_COM_MESSAGE(port.PendingInput(), 11);
  // A zero count succeeds even while closed, as the port is not consulted.
  EXPECT_EQ(port.ReadText(text, 0), 0);
  port.DisposeRequest(req);
  // No port was opened, so once the request is disposed of the count must be exactly zero.
  EXPECT_EQ(sim.LiveHandles(), 0u);
}

TEST_F(Transfer, PendingInputCountsAndClearsTheErrorCondition) {
  OpenPort();
  sim.Feed("hello");
  sim.RaiseLineErrors(CE_FRAME);
  // ClearCommError reports the queue size and the error flags together and resets the flags, so
  // asking for the count uses up the framing error raised above.
  EXPECT_EQ(port.PendingInput(), 5);
  // The error bits were dropped: a later error read finds none.
  int calls = 0;
  port.OnError = [&](TObject*, TComErrors) { ++calls; };
  port.NotifyError();
  EXPECT_EQ(calls, 0);
}
