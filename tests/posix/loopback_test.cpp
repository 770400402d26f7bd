// The built-in loopback plug.
#include <thread>

#include "port_fixture.h"

using namespace zyvarn;

using namespace zvtest;

namespace {
// Every test gets a newly opened plug with a 4096-byte queue, and one handle plays both ends: what
// a test writes is what it then reads. The plug opens only once at a time, so each test depends on
// the port of the one before having closed.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = std::make_unique<OpenedPort>("loopback", 4096);
    ASSERT_TRUE(port_->ok());
  }
  HANDLE h() { return port_->h(); }
  DWORD Modem() {
    // Starts with bits no row expects, so a call that leaves it unwritten cannot pass for "all
    // lines low", which is 0.
    DWORD status = 0xFFFF;
    EXPECT_TRUE(Services().GetCommModemStatus(h(), &status));
    return status;
  }
  // Waits for the next event batch; the mask, or 0xDEAD when none came.
  DWORD NextEvents() {
    Request r;
    DWORD mask = 0;
    // The wait either succeeds at once with the mask filled in or stays pending, and then Done
    // waits for it. A pending wait still refers to r and mask, so it has to end before they go out
    // of scope. After 0xDEAD the port's mask is 0, and a caller that wants more events must set it
    // again.
    if (!Services().WaitCommEvent(h(), &mask, &r) && !r.Done()) {
      Services().SetCommMask(h(), 0);  // end it before the request goes
      r.Done();
      return 0xDEAD;
    }
    return mask;
  }
  std::unique_ptr<OpenedPort> port_;
};
}  // namespace

TEST_F(Loopback, EveryByteSentComesBack) {
  const std::string all = AllBytes();
  // 256 bytes fit in the 4096-byte queue, so the write finishes with nobody reading.
  EXPECT_EQ(port_->WriteAll(all), 256u);
  EXPECT_EQ(port_->InQueue(), 256u);
  EXPECT_EQ(port_->ReadNow(), all);
  EXPECT_EQ(port_->ReadNow(), "");
}

TEST_F(Loopback, TheLinesAreWiredBackAndRaiseTheirEvents) {
  // Opening with DTR and RTS enabled raised both.
  EXPECT_EQ(Modem(), DWORD{MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON});
  // EV_RING is watched although no row expects it: a stray ring would spoil the exact match of the
  // masks.
  ASSERT_TRUE(Services().SetCommMask(h(), EV_CTS | EV_DSR | EV_RLSD | EV_RING));
  // The rows run in order on one port, each starting from the lines the last one left. After
  // CLRRTS and CLRDTR the status is 0, so SETRTS alone gives just MS_CTS_ON.
  struct Row {
    const char* name;
    DWORD func;
    DWORD events;
    DWORD status;
  } rows[] = {
      {"RTS lowered: CTS falls", CLRRTS, EV_CTS, MS_DSR_ON | MS_RLSD_ON},
      {"DTR lowered: DSR and RLSD fall", CLRDTR, EV_DSR | EV_RLSD, 0},
      {"DTR lowered again: no change, no event", CLRDTR, 0, 0},
      {"RTS raised: CTS rises", SETRTS, EV_CTS, MS_CTS_ON},
      {"DTR raised: DSR and RLSD rise", SETDTR, EV_DSR | EV_RLSD,
       MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(Services().EscapeCommFunction(h(), r.func));
    EXPECT_EQ(Modem(), r.status) << r.func;
    Request wait;
    DWORD mask = 0;
    // The line changed before this wait began, so the event must have been kept and complete the
    // wait at once.
    const BOOL atOnce = Services().WaitCommEvent(h(), &mask, &wait);
    if (r.events) {
      EXPECT_TRUE(atOnce) << "kept for the next wait";
      EXPECT_EQ(mask, r.events) << r.func;
    } else {
      EXPECT_FALSE(atOnce);
      // Setting the mask again ends the pending wait before its request and mask go out of scope,
      // and keeps the same events watched for the next row.
      ASSERT_TRUE(Services().SetCommMask(h(), EV_CTS | EV_DSR | EV_RLSD | EV_RING));
    }
  }
}

TEST_F(Loopback, PendingWaitSeesDataAndTxEmpty) {
  ASSERT_TRUE(Services().SetCommMask(h(), EV_RXCHAR | EV_TXEMPTY));
  Request wait;
  DWORD mask = 0;
  ASSERT_FALSE(Services().WaitCommEvent(h(), &mask, &wait));
  std::thread writer([&] { port_->WriteAll("ping"); });
  ASSERT_TRUE(wait.Done());
  writer.join();
  EXPECT_NE(mask & EV_RXCHAR, 0u);
  // The two events may come in one batch or in two. A second wait is made only if the first batch
  // lacked one, since otherwise nothing more would come and it would end in 0xDEAD.
  const DWORD rest = mask == (EV_RXCHAR | EV_TXEMPTY) ? 0 : NextEvents();
  EXPECT_EQ(mask | rest, DWORD{EV_RXCHAR | EV_TXEMPTY});
  EXPECT_EQ(port_->ReadNow(), "ping");
}

TEST_F(Loopback, AFullQueueHoldsTheWriteUntilReadsMakeRoom) {
  // Reads return at once with whatever is queued, and the write has no timeout, so only reads
  // making room can finish it.
  ASSERT_TRUE(port_->SetTimeouts(Timeouts(MAXDWORD, 0, 0, 0, 0)));
  const std::string data = Pattern(100000);
  Request w;
  DWORD done = 0;
  ASSERT_FALSE(Services().WriteFile(h(), data.data(), static_cast<DWORD>(data.size()), &done, &w));
  ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(port_->InQueue(), 4096u) << "the queue holds its size, no more";
  EXPECT_FALSE(w.Signalled(50));
  std::string got;
  while (got.size() < data.size() && !w.Signalled()) got += port_->ReadNow(1000);
  ASSERT_TRUE(w.Done());
  // The write completes when its last bytes enter the queue, not when they are read, so the loop
  // can stop with up to 4096 bytes still queued.
  got += port_->ReadNow(100000);
  DWORD count = 0;
  ASSERT_TRUE(w.Result(&count));
  EXPECT_EQ(count, data.size());
  EXPECT_TRUE(got == data) << "nothing lost, nothing reordered";
}

TEST_F(Loopback, AWriteTimeoutOnAFullQueueReportsWhatWasTaken) {
  ASSERT_TRUE(port_->SetTimeouts(Timeouts(MAXDWORD, 0, 0, 0, 100)));
  const std::string data = Pattern(10000);
  Request w;
  DWORD done = 0;
  ASSERT_FALSE(Services().WriteFile(h(), data.data(), static_cast<DWORD>(data.size()), &done, &w));
  ASSERT_TRUE(w.Done());
  DWORD count = 0;
  // A write that times out still succeeds, with a short count: here 4096 of 10000 bytes.
  ASSERT_TRUE(w.Result(&count));
  EXPECT_EQ(count, 4096u);
  EXPECT_EQ(port_->ReadNow(), data.substr(0, 4096));
}

TEST_F(Loopback, ReadsFollowTheTimeouts) {
  // Only the total timeout of 100 ms applies. The read asks for 10 bytes and gets 3, so it is the
  // timeout that ends it, successfully and with those 3.
  ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 100)));
  std::string buf(10, '\0');
  Request r;
  DWORD done = 0;
  ASSERT_FALSE(Services().ReadFile(h(), buf.data(), 10, &done, &r));
  EXPECT_EQ(port_->WriteAll("abc"), 3u);
  ASSERT_TRUE(r.Done());
  DWORD count = 0;
  ASSERT_TRUE(r.Result(&count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(buf.substr(0, 3), "abc");
}

TEST_F(Loopback, PurgeAbortsAndClears) {
  // With no timeouts at all, only the purge can end the requests below.
  ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0, 0, 0)));
  std::string buf(10, '\0');
  Request r;
  DWORD done = 0;
  ASSERT_FALSE(Services().ReadFile(h(), buf.data(), 10, &done, &r));
  ASSERT_TRUE(Services().PurgeComm(h(), PURGE_RXABORT));
  ASSERT_TRUE(r.Signalled());
  DWORD count = 0, error = 0;
  EXPECT_FALSE(r.Result(&count, &error));
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);

  const std::string data = Pattern(5000);
  Request w;
  // The queue takes 4096 of the 5000 bytes, and the 904 left over keep the write pending for the
  // purge to abort.
  ASSERT_FALSE(Services().WriteFile(h(), data.data(), 5000, &done, &w));
  ASSERT_TRUE(Services().PurgeComm(h(), PURGE_TXABORT));
  ASSERT_TRUE(w.Signalled());
  EXPECT_FALSE(w.Result(&count, &error));
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(count, 4096u) << "what the queue had taken";
  EXPECT_EQ(port_->InQueue(), 4096u) << "aborting keeps queued bytes";
  ASSERT_TRUE(Services().PurgeComm(h(), PURGE_RXCLEAR | PURGE_TXCLEAR));
  EXPECT_EQ(port_->InQueue(), 0u);
}

TEST_F(Loopback, QueueReachingEightyPercentRaisesRx80Full) {
  // A queue of 100 puts the mark at 80 bytes: 79 stay below it and the next byte reaches it.
  // Reading the first batch of events in between ensures the second belongs to that byte.
  ASSERT_TRUE(Services().SetupComm(h(), 100, 100));
  ASSERT_TRUE(Services().SetCommMask(h(), EV_RXCHAR | EV_RX80FULL));
  EXPECT_EQ(port_->WriteAll(std::string(79, 'a')), 79u);
  EXPECT_EQ(NextEvents(), DWORD{EV_RXCHAR});
  EXPECT_EQ(port_->WriteAll("b"), 1u);
  EXPECT_EQ(NextEvents(), DWORD{EV_RXCHAR | EV_RX80FULL});
}

TEST_F(Loopback, ABreakArrivesAsALineError) {
  ASSERT_TRUE(Services().SetCommMask(h(), EV_ERR | EV_BREAK));
  ASSERT_TRUE(Services().EscapeCommFunction(h(), SETBREAK));
  EXPECT_EQ(NextEvents(), DWORD{EV_ERR | EV_BREAK});
  COMSTAT st{};
  DWORD errors = 0;
  ASSERT_TRUE(Services().ClearCommError(h(), &errors, &st));
  EXPECT_EQ(errors, DWORD{CE_BREAK});
  ASSERT_TRUE(Services().ClearCommError(h(), &errors, &st));
  EXPECT_EQ(errors, 0u) << "cleared by the previous call";
  ASSERT_TRUE(Services().EscapeCommFunction(h(), CLRBREAK));
}

TEST_F(Loopback, IsExclusiveAndChecksItsSettings) {
  EXPECT_EQ(OpenPort("loopback"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Services().GetLastError(), ERROR_ACCESS_DENIED);
  // One and a half stop bits do not go with 8 data bits, so the settings are refused.
  DCB dcb = LineDcb(9600, 8, NOPARITY, ONE5STOPBITS);
  EXPECT_FALSE(Services().SetCommState(h(), &dcb));
  EXPECT_EQ(Services().GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(port_->Close());
  HANDLE again = OpenPort("loopback");
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  Services().CloseHandle(again);
}

TEST_F(Loopback, ReadingALargeQueueInSmallPiecesMovesOnlyWhatIsRead) {
  // Each read must cost what it takes, not what is queued. Were every read
  // to move the rest of the queue, reading 64 MiB back in 512-byte pieces
  // would move four terabytes: the bound on processor time is far above
  // what the reads need and far below that.
  constexpr DWORD kQueue = 64u << 20;
  constexpr DWORD kPiece = 512;
  // The queue must hold all the data, because nothing reads until the write has finished.
  ASSERT_TRUE(Services().SetupComm(h(), kQueue, kQueue));
  const std::string data = Pattern(kQueue);
  ASSERT_EQ(port_->WriteAll(data), data.size());
  ASSERT_EQ(port_->InQueue(), kQueue);
  std::string got;
  // Reserving up front keeps the string's own regrowth out of the measured processor time.
  got.reserve(data.size());
  const auto cpu0 = ProcessCpuTime();
  const auto bound = std::chrono::seconds(30);
  while (got.size() < data.size() && ProcessCpuTime() - cpu0 < bound) {
    const std::string piece = port_->ReadNow(kPiece);
    // 64 MiB is exactly 131072 pieces of 512 bytes, so even the last read is a full one.
    ASSERT_EQ(piece.size(), kPiece) << "at " << got.size();
    got += piece;
  }
  EXPECT_EQ(got.size(), data.size())
      << "reading the queue back was cut off after " << bound.count() << " s of processor time";
  // Compares only as much as was read, so the order is still checked when the time bound cuts the
  // loop short.
  EXPECT_TRUE(got == data.substr(0, got.size())) << "nothing lost, nothing reordered";
  EXPECT_EQ(port_->InQueue(), 0u);
}
