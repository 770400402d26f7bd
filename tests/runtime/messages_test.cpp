// Hidden windows and the messaging calls: direct and cross-thread sends,
// early replies, InSendMessage, order, nesting, and destroyed windows.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <zyvarn/vcl/messages.h>
#include "runtime_support.h"

using namespace zyvarn;

namespace {

constexpr UINT kMsg = WM_USER + 7;

// One window for the test's scope.
struct Window {
  explicit Window(TWndMethod method) : hwnd(AllocateHWnd(std::move(method))) {}
  ~Window() { DeallocateHWnd(hwnd); }
  HWND hwnd;
};

TEST(Messages, ASendFromTheMainThreadCallsTheProcedureAtOnce) {
  BOOL inSend = TRUE, replied = TRUE;
  Window w([&](TMessage& m) {
    inSend = InSendMessage();
    replied = ReplyMessage(5);
    m.Result = static_cast<LRESULT>(m.WParam * 2);
  });
  EXPECT_EQ(SendMessageA(w.hwnd, kMsg, 21, 0), 42);
  EXPECT_FALSE(inSend);
  EXPECT_FALSE(replied) << "a same-thread send has no sender to release";
  EXPECT_FALSE(InSendMessage());
  EXPECT_FALSE(ReplyMessage(0));
}

TEST(Messages, ReplyMessageReleasesTheSenderBeforeTheProcedureEnds) {
  Watchdog dog;
  WakeProbe probe;
  Signal senderReturned;
  BOOL first = FALSE, second = FALSE;
  bool returnedWhileRunning = false;
  Window w([&](TMessage& m) {
    first = ReplyMessage(42);
    second = ReplyMessage(43);
    returnedWhileRunning = senderReturned.Wait();
    m.Result = 99;  // too late: the sender has its answer
  });
  LRESULT result = 0;
  LambdaThread t([&](LambdaThread&) {
    result = SendMessageA(w.hwnd, kMsg, 0, 0);
    senderReturned.Raise();
  });
  ASSERT_TRUE(probe.WaitQueued());
  Application->ProcessMessages();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second) << "still handling a message from another thread";
  EXPECT_TRUE(returnedWhileRunning);
  t.WaitFor();
  EXPECT_EQ(result, 42) << "only the first reply counts";
}

// InSendMessage holds while a message from another thread is handled,
// also inside a plain send the handler makes to another window of its own
// thread (as user32 has it), and never for a send within the main thread.
TEST(Messages, InSendMessageHoldsOnlyForAMessageFromAnotherThread) {
  Watchdog dog;
  WakeProbe probe;
  std::vector<std::string> log;
  Window inner([&](TMessage&) { log.push_back(InSendMessage() ? "inner:sent" : "inner:direct"); });
  Window outer([&](TMessage&) {
    log.push_back(InSendMessage() ? "outer:sent" : "outer:direct");
    SendMessageA(inner.hwnd, kMsg, 0, 0);
    log.push_back(InSendMessage() ? "outer:sent" : "outer:direct");
  });
  LambdaThread t([&](LambdaThread&) { SendMessageA(outer.hwnd, kMsg, 0, 0); });
  ASSERT_TRUE(probe.WaitQueued());
  t.WaitFor();
  SendMessageA(outer.hwnd, kMsg, 0, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"outer:sent", "inner:sent", "outer:sent", "outer:direct",
                                           "inner:direct", "outer:direct"}));
  EXPECT_FALSE(InSendMessage());
}

TEST(Messages, DestroyingTheWindowReleasesABlockedSenderWithZero) {
  Watchdog dog;
  WakeProbe probe;
  bool called = false;
  HWND wnd = AllocateHWnd([&](TMessage& m) {
    called = true;
    m.Result = 1;
  });
  Signal returned;
  LRESULT result = -1;
  LambdaThread t([&](LambdaThread&) {
    result = SendMessageA(wnd, kMsg, 0, 0);
    returned.Raise();
  });
  ASSERT_TRUE(probe.WaitQueued());
  DeallocateHWnd(wnd);
  // Released by the destruction itself, not by the main thread serving.
  ASSERT_TRUE(returned.Wait());
  EXPECT_EQ(result, 0);
  Application->ProcessMessages();
  t.WaitFor();
  EXPECT_FALSE(called);
}

TEST(Messages, AnUnknownWindowAnswersZeroFromEveryThread) {
  Watchdog dog;
  HWND gone = AllocateHWnd([](TMessage& m) { m.Result = 1; });
  DeallocateHWnd(gone);
  DeallocateHWnd(gone);     // twice: nothing
  DeallocateHWnd(nullptr);  // none: nothing
  EXPECT_EQ(SendMessageA(gone, kMsg, 0, 0), 0);
  EXPECT_EQ(SendMessageA(nullptr, kMsg, 0, 0), 0);
  LRESULT fromThread = -1;
  LambdaThread t([&](LambdaThread&) { fromThread = SendMessageA(gone, kMsg, 0, 0); });
  t.WaitFor();
  EXPECT_EQ(fromThread, 0);
}

TEST(Messages, DefWindowProcAnswersZero) {
  Window w([](TMessage& m) { m.Result = DefWindowProcA(nullptr, m.Msg, m.WParam, m.LParam); });
  for (UINT msg : {0x0000u, 0x0010u, 0x0400u, 0x7FFFu})
    EXPECT_EQ(SendMessageA(w.hwnd, msg, 3, 4), 0) << msg;
  Window empty{TWndMethod{}};
  EXPECT_EQ(SendMessageA(empty.hwnd, kMsg, 3, 4), 0);
}

// Messages from several threads run in the order they were sent, one at a
// time.
TEST(Messages, SentMessagesAreServedInOrderOneAtATime) {
  Watchdog dog;
  WakeProbe probe;
  std::vector<WPARAM> order;
  int depth = 0, deepest = 0;
  Window w([&](TMessage& m) {
    deepest = std::max(deepest, ++depth);
    order.push_back(m.WParam);
    --depth;
  });
  std::vector<std::unique_ptr<LambdaThread>> senders;
  for (WPARAM i = 1; i <= 4; ++i) {
    probe.ResetForNextSend();
    senders.push_back(std::make_unique<LambdaThread>(
        [&w, i](LambdaThread&) { SendMessageA(w.hwnd, kMsg, i, 0); }));
    ASSERT_TRUE(probe.WaitNextSend()) << i;
  }
  Application->ProcessMessages();
  for (auto& s : senders) s->WaitFor();
  EXPECT_EQ(order, (std::vector<WPARAM>{1, 2, 3, 4}));
  EXPECT_EQ(deepest, 1);
}

// A procedure that takes messages itself runs the next one inside it.
TEST(Messages, AProcedureThatTakesMessagesRunsTheNextOneInside) {
  Watchdog dog;
  WakeProbe probe;
  std::vector<std::string> log;
  Window w([&](TMessage& m) {
    log.push_back("begin " + std::to_string(m.WParam));
    if (m.WParam == 1) {
      ReplyMessage(0);
      Application->ProcessMessages();
    }
    log.push_back("end " + std::to_string(m.WParam));
  });
  LambdaThread a([&](LambdaThread&) { SendMessageA(w.hwnd, kMsg, 1, 0); });
  ASSERT_TRUE(probe.WaitQueued());
  probe.ResetForNextSend();
  LambdaThread b([&](LambdaThread&) { SendMessageA(w.hwnd, kMsg, 2, 0); });
  ASSERT_TRUE(probe.WaitNextSend());
  Application->ProcessMessages();
  a.WaitFor();
  b.WaitFor();
  EXPECT_EQ(log, (std::vector<std::string>{"begin 1", "begin 2", "end 2", "end 1"}));
}

// An exception that leaves a procedure gives the sender 0 and is shown,
// whichever thread sent the message.
TEST(Messages, AnExceptionFromAProcedureNeverStrandsTheSender) {
  Watchdog dog;
  WakeProbe probe;
  std::vector<std::string> shown;
  Application->SetShowExceptionHook([&](const Exception& e) { shown.push_back(e.Message()); });
  Window w([](TMessage& m) {
    m.Result = 5;
    throw EInvalidOperation("from the procedure");
  });
  LRESULT result = -1;
  LambdaThread t([&](LambdaThread&) { result = SendMessageA(w.hwnd, kMsg, 0, 0); });
  ASSERT_TRUE(probe.WaitQueued());
  t.WaitFor();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(shown, std::vector<std::string>{"from the procedure"});
  EXPECT_EQ(SendMessageA(w.hwnd, kMsg, 0, 0), 0);
  EXPECT_EQ(shown, (std::vector<std::string>{"from the procedure", "from the procedure"}));
  Application->SetShowExceptionHook(nullptr);
}

}  // namespace
