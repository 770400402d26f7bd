// Waits that serve a pseudo-terminal in place: the waiting thread itself
// watches the device, and everything else that can end such a wait (another
// event of the same wait, the port closing, a timeout kept by the I/O
// thread, a wait that gave up) still ends it or leaves the request served.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "port_fixture.h"

using namespace zyvarn;

using namespace zvtest;

namespace {
class InPlace : public PortOnPty {
 protected:
  // Starts a WaitCommEvent that must go pending.
  void StartWait(Request& r, DWORD mask) {
    ASSERT_TRUE(Services().SetCommMask(h(), mask));
    mask_ = 0;
    ASSERT_FALSE(Services().WaitCommEvent(h(), &mask_, &r));
    ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
  }
  // The request's status word, as a caller that polls it sees it.
  static bool Completed(Request& r) {
    return std::atomic_ref<ULONG_PTR>(r.Internal).load() != STATUS_PENDING;
  }
  // Polls the status word (no wait on the event) until it completes.
  static bool CompletesWithoutAWaiter(Request& r) {
    return WaitUntil([&] { return Completed(r); });
  }

  DWORD mask_ = 0;
};
}  // namespace

TEST_F(InPlace, AnotherEventOfTheWaitEndsItWhileTheDeviceIsWatched) {
  HANDLE stop = Services().CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(stop, nullptr);
  Request r;
  StartWait(r, EV_RXCHAR);
  std::atomic<DWORD> result{0xFFFF};
  std::thread monitor([&] {
    const HANDLE list[2] = {stop, r.hEvent};
    result = Services().WaitForMultipleObjects(2, list, FALSE, kPatienceMs);
  });
  // Whether the monitor is asleep on the device yet or not, the stop ends it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Services().SetEvent(stop));
  monitor.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_FALSE(Completed(r)) << "the stop did not touch the request";
  // Input that comes now, with nobody waiting, still ends the request.
  ASSERT_TRUE(pty_.Send("x"));
  ASSERT_TRUE(CompletesWithoutAWaiter(r));
  ASSERT_TRUE(r.Signalled());
  EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
  Services().CloseHandle(stop);
}

TEST_F(InPlace, AWaitThatTimedOutLeavesTheRequestToTheIoThread) {
  struct Case {
    const char* what;
    bool read;  // a pending read, else a pending WaitCommEvent
  } cases[] = {{"WaitCommEvent", false}, {"ReadFile", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request r;
    std::string buf(4, '\0');
    if (c.read) {
      ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0)));
      DWORD done = 0;
      ASSERT_FALSE(Services().ReadFile(h(), buf.data(), 4, &done, &r));
      ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    } else {
      StartWait(r, EV_RXCHAR);
    }
    // The wait watches the device itself, gives up, and hands back.
    EXPECT_FALSE(r.Signalled(30));
    ASSERT_TRUE(pty_.Send("abcd"));
    ASSERT_TRUE(CompletesWithoutAWaiter(r));
    DWORD n = 0;
    ASSERT_TRUE(r.Result(&n));
    if (c.read) {
      EXPECT_EQ(n, 4u);
      EXPECT_EQ(buf, "abcd");
    } else {
      EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
      EXPECT_EQ(port_->ReadNow(), "abcd");
    }
    ASSERT_TRUE(port_->SetTimeouts(Timeouts(MAXDWORD, 0, 0)));
  }
}

TEST_F(InPlace, ReadTimeoutsRunWhileTheReaderWatchesTheDevice) {
  // The reader takes the arrivals; the interval and total timers must still
  // end the read, although the reader moved them while it served. Bytes
  // sent before the read are taken by ReadFile itself.
  struct Case {
    const char* what;
    COMMTIMEOUTS t;
    bool sendFirst;
    std::string sent;
  } cases[] = {
      {"interval, bytes after the start", Timeouts(40, 0, 0), false, "part"},
      {"total, bytes before the start", Timeouts(0, 0, 60), true, "ab"},
      {"total and interval, bytes after the start", Timeouts(30, 1, 100000), false, "xyz"},
      {"first bytes", Timeouts(MAXDWORD, MAXDWORD, 100000), false, "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(port_->SetTimeouts(c.t));
    if (c.sendFirst) {
      ASSERT_TRUE(pty_.Send(c.sent));
      ASSERT_TRUE(port_->WaitInQueue(static_cast<DWORD>(c.sent.size())));
    }
    std::string buf(64, '\0');
    Request r;
    DWORD done = 0;
    ASSERT_FALSE(Services().ReadFile(h(), buf.data(), 64, &done, &r));
    ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    std::thread sender([&] {
      if (c.sendFirst) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pty_.Send(c.sent);
    });
    const bool ended = r.Done();
    sender.join();
    if (!ended) {
      Services().PurgeComm(h(), PURGE_RXABORT);
      r.Done();
    }
    ASSERT_TRUE(ended);
    DWORD n = 0;
    ASSERT_TRUE(Services().GetOverlappedResult(h(), &r, &n, TRUE));
    buf.resize(n);
    EXPECT_EQ(buf, c.sent);
  }
}

TEST_F(InPlace, ClosingThePortEndsAWaitThatWatchesIt) {
  for (const bool read : {false, true}) {
    SCOPED_TRACE(read ? "read" : "WaitCommEvent");
    if (!port_) {
      port_ = std::make_unique<OpenedPort>(pty_.name);
      ASSERT_TRUE(port_->ok());
    }
    Request r;
    std::string buf(8, '\0');
    if (read) {
      ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0)));
      DWORD done = 0;
      ASSERT_FALSE(Services().ReadFile(h(), buf.data(), 8, &done, &r));
    } else {
      StartWait(r, EV_RXCHAR | EV_TXEMPTY);
    }
    std::atomic<DWORD> waited{0xFFFF};
    std::thread waiter([&] { waited = Services().WaitForSingleObject(r.hEvent, kPatienceMs); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(port_->Close());
    waiter.join();
    EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
    DWORD n = 0, error = 0;
    EXPECT_FALSE(r.Result(&n, &error));
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    port_.reset();
  }
}

TEST_F(InPlace, TwoWaitersOnOnePortAreBothServed) {
  // One waits for the event, the other for a read of the same port; only
  // one of them can watch the device, and neither may be left asleep.
  ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0)));
  Request wait, read;
  StartWait(wait, EV_RXCHAR);
  std::string buf(6, '\0');
  DWORD done = 0;
  ASSERT_FALSE(Services().ReadFile(h(), buf.data(), 6, &done, &read));
  ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
  std::atomic<DWORD> a{0xFFFF}, b{0xFFFF};
  std::thread ta([&] { a = Services().WaitForSingleObject(wait.hEvent, kPatienceMs); });
  std::thread tb([&] { b = Services().WaitForSingleObject(read.hEvent, kPatienceMs); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(pty_.Send("abc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(pty_.Send("def"));
  ta.join();
  tb.join();
  EXPECT_EQ(a.load(), WAIT_OBJECT_0);
  EXPECT_EQ(b.load(), WAIT_OBJECT_0);
  DWORD n = 0;
  ASSERT_TRUE(read.Result(&n));
  EXPECT_EQ(buf, "abcdef");
  ASSERT_TRUE(wait.Result(&n));
  EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
}

TEST_F(InPlace, AMonitorLoopGetsEveryByteInOrder) {
  // The component's own cycle, many times over: wait for EV_RXCHAR on the
  // device and a stop event, then read what is queued. The far end sends
  // in pieces of every size while the loop runs.
  const std::string sent = Pattern(300000);
  HANDLE stop = Services().CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(Services().SetCommMask(h(), EV_RXCHAR));
  std::string got;
  std::atomic<bool> failed{false};
  std::thread monitor([&] {
    Request ev;
    DWORD mask = 0;
    std::string buf(65536, '\0');
    while (got.size() < sent.size()) {
      if (!Services().WaitCommEvent(h(), &mask, &ev) &&
          Services().GetLastError() != ERROR_IO_PENDING)
        return failed.store(true);
      const HANDLE list[2] = {stop, ev.hEvent};
      const DWORD w = Services().WaitForMultipleObjects(2, list, FALSE, kPatienceMs);
      if (w != WAIT_OBJECT_0 + 1) {
        Services().SetCommMask(h(), 0);
        ev.Done();
        return failed.store(true);
      }
      COMSTAT st{};
      DWORD errors = 0;
      if (!Services().ClearCommError(h(), &errors, &st)) return failed.store(true);
      if (st.cbInQue == 0) continue;
      Request rd;
      DWORD n = 0;
      if (!Services().ReadFile(h(), buf.data(), std::min<DWORD>(st.cbInQue, 65536), &n, &rd))
        return failed.store(true);
      got.append(buf.data(), n);
    }
  });
  std::size_t off = 0, piece = 1;
  while (off < sent.size()) {
    const std::size_t n = std::min(piece, sent.size() - off);
    if (!pty_.Send(sent.substr(off, n))) break;
    off += n;
    piece = piece * 3 % 5001 + 1;
  }
  monitor.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "a byte was lost, doubled or reordered";
  Services().CloseHandle(stop);
}

TEST_F(InPlace, AWaitNobodyServesAfterOneThatWasServedStillCompletes) {
  // After a wait served in place the port expects the next waiter; a
  // caller that only looks at the request, or calls something else, must
  // still see it end when input comes.
  struct Case {
    const char* what;
    std::function<bool(Request&)> look;  // true once the request ended
  } cases[] = {
      {"waits of no time", [](Request& r) { return r.Signalled(0); }},
      {"GetOverlappedResult without waiting",
       [](Request& r) {
         DWORD n = 0;
         return Services().GetOverlappedResult(nullptr, &r, &n, FALSE) ||
                Services().GetLastError() != ERROR_IO_INCOMPLETE;
       }},
      {"another call, then the status word",
       [this](Request& r) {
         port_->InQueue();
         return Completed(r);
       }},
  };
  ASSERT_TRUE(Services().SetCommMask(h(), EV_RXCHAR));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Request served;
      DWORD mask = 0;
      ASSERT_FALSE(Services().WaitCommEvent(h(), &mask, &served));
      std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pty_.Send("s");
      });
      const bool done = served.Done();
      sender.join();
      ASSERT_TRUE(done);
      ASSERT_EQ(port_->ReadNow(), "s");
    }
    Request r;
    mask_ = 0;
    ASSERT_FALSE(Services().WaitCommEvent(h(), &mask_, &r));
    ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(pty_.Send("t"));
    const bool ended = WaitUntil([&] { return c.look(r); });
    if (!ended) {
      Services().SetCommMask(h(), EV_RXCHAR);
      r.Done();
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(r.Signalled());
    EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
    EXPECT_EQ(port_->ReadNow(), "t");
  }
}

TEST_F(InPlace, InputBetweenTheCountAndTheNextWaitEndsThatWait) {
  // The component's cycle once more, step by step: a wait served in place,
  // the receive count, the read of that many bytes, the next wait. Bytes
  // that reach the device at any point in between, while nobody watches
  // it, must end the next wait (at once, or as soon as it is waited for)
  // and be read by the cycle after it; none may sit unreported.
  enum class At { kAfterCount, kAfterRead, kAfterNextWaitStarted };
  struct Case {
    const char* what;
    At at;
  } cases[] = {
      {"after the count", At::kAfterCount},
      {"after the read", At::kAfterRead},
      {"after the next WaitCommEvent", At::kAfterNextWaitStarted},
  };
  ASSERT_TRUE(Services().SetCommMask(h(), EV_RXCHAR));
  // The late bytes are in the device's queue once the test's own
  // descriptor of the slave polls readable; the port has not looked yet.
  auto sendLate = [&](const std::string& bytes) {
    if (!pty_.Send(bytes)) return false;
    pollfd p{pty_.slave, POLLIN, 0};
    return WaitUntil([&] { return poll(&p, 1, 0) == 1 && (p.revents & POLLIN); });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request served;
    DWORD mask = 0;
    ASSERT_FALSE(Services().WaitCommEvent(h(), &mask, &served));
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pty_.Send("early");
    });
    const bool done = served.Done();
    sender.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(mask, DWORD{EV_RXCHAR});
    ASSERT_TRUE(port_->WaitInQueue(5));
    const DWORD count = port_->InQueue();
    ASSERT_GE(count, 5u);
    if (c.at == At::kAfterCount) {
      ASSERT_TRUE(sendLate("late"));
    }
    std::string got = port_->ReadNow(count);
    ASSERT_EQ(got.size(), count);
    if (c.at == At::kAfterRead) {
      ASSERT_TRUE(sendLate("late"));
    }
    Request next;
    mask_ = 0;
    const bool atOnce = Services().WaitCommEvent(h(), &mask_, &next);
    if (!atOnce) {
      ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    }
    if (c.at == At::kAfterNextWaitStarted) {
      ASSERT_TRUE(sendLate("late"));
    }
    const bool ended = next.Done();
    if (!ended) {
      Services().SetCommMask(h(), EV_RXCHAR);
      next.Done();
    }
    ASSERT_TRUE(ended) << "the late bytes did not end the next wait";
    EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
    ASSERT_TRUE(port_->WaitInQueue(static_cast<DWORD>(5 + 4 - got.size())));
    got += port_->ReadNow();
    EXPECT_EQ(got, "earlylate");
  }
}

TEST_F(InPlace, AWaitForAllAfterAServedWaitStillCompletes) {
  // A wait for all is never served in place, and the port that expects
  // its next waiter to serve it watches nothing meanwhile: such a wait
  // must still end, for input that came before the WaitCommEvent and for
  // input that comes while it waits.
  struct Case {
    const char* what;
    bool before;  // the input reaches the device before WaitCommEvent
  } cases[] = {{"input before the wait", true}, {"input during the wait", false}};
  ASSERT_TRUE(Services().SetCommMask(h(), EV_RXCHAR));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Request served;
      DWORD mask = 0;
      ASSERT_FALSE(Services().WaitCommEvent(h(), &mask, &served));
      std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pty_.Send("s");
      });
      const bool done = served.Done();
      sender.join();
      ASSERT_TRUE(done);
      ASSERT_EQ(port_->ReadNow(), "s");
    }
    if (c.before) {
      ASSERT_TRUE(pty_.Send("t"));
      pollfd p{pty_.slave, POLLIN, 0};
      ASSERT_TRUE(WaitUntil([&] { return poll(&p, 1, 0) == 1; }));
    }
    Request r;
    mask_ = 0;
    const bool atOnce = Services().WaitCommEvent(h(), &mask_, &r);
    if (!atOnce) {
      ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    }
    std::thread sender([&] {
      if (c.before) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pty_.Send("t");
    });
    const HANDLE list[1] = {r.hEvent};
    const DWORD w = Services().WaitForMultipleObjects(1, list, TRUE, kPatienceMs);
    sender.join();
    if (w != WAIT_OBJECT_0) {
      Services().SetCommMask(h(), EV_RXCHAR);
      r.Done();
    }
    ASSERT_EQ(w, WAIT_OBJECT_0);
    EXPECT_EQ(mask_, DWORD{EV_RXCHAR});
    EXPECT_EQ(port_->ReadNow(), "t");
  }
}
