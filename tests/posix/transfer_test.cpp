// Reads and writes on a pseudo-terminal, with the COMMTIMEOUTS rules.
// Counts are asserted, never durations; the waits are bounds that turn a
// hang into a failure.
#include <termios.h>

#include <atomic>
#include <thread>

#include "port_fixture.h"

using namespace zyvarn;

using namespace zvtest;

namespace {
class Transfer : public PortOnPty {
 protected:
  // Starts a read of n bytes; true when it went pending.
  bool StartRead(Request& r, std::string& buf, DWORD n, DWORD* done) {
    buf.assign(n, '\0');
    *done = 0;
    if (Services().ReadFile(h(), buf.data(), n, done, &r)) return false;
    EXPECT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    return true;
  }
  // Starts a write of 1 MiB with `writeTotalMs` as its total timeout (0:
  // none); the far end reads nothing, so the line cannot take it all and
  // it goes pending. *data: the bytes written.
  void StartPendingWrite(Request& r, DWORD writeTotalMs, std::string* data) {
    ASSERT_TRUE(port_->SetTimeouts(Timeouts(MAXDWORD, 0, 0, 0, writeTotalMs)));
    *data = Pattern(1 << 20);
    DWORD done = 0;
    ASSERT_FALSE(
        Services().WriteFile(h(), data->data(), static_cast<DWORD>(data->size()), &done, &r));
    ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(done, 0u);
  }
};

// The far end writing more than the port's receive queue and the pty can
// hold, from its own thread; nobody reads, so it ends up blocked. Going out
// of scope empties the queue until the writer is through.
class BlockedFarWriter {
 public:
  explicit BlockedFarWriter(const PtyPair& pty)
      : pty_(pty), thread_([this] {
          pty_.Send(std::string(256 * 1024, 'f'));
          done_ = true;
        }) {}
  ~BlockedFarWriter() {
    // Each flush makes room for the next piece, so this ends.
    while (!done_) {
      tcflush(pty_.slave, TCIFLUSH);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }
  BlockedFarWriter(const BlockedFarWriter&) = delete;
  BlockedFarWriter& operator=(const BlockedFarWriter&) = delete;

 private:
  const PtyPair& pty_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};
}  // namespace

TEST_F(Transfer, EveryByteValueGoesBothWays) {
  const std::string all = AllBytes();
  EXPECT_EQ(port_->WriteAll(all), 256u);
  EXPECT_EQ(pty_.Receive(256), all);

  ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0)));
  Request r;
  std::string buf;
  DWORD done = 0;
  const bool pending = StartRead(r, buf, 256, &done);
  ASSERT_TRUE(pty_.Send(all));
  if (pending) {
    ASSERT_TRUE(r.Done());
    ASSERT_TRUE(r.Result(&done));
  }
  EXPECT_EQ(done, 256u);
  EXPECT_EQ(buf, all);
}

TEST_F(Transfer, BytesThatLookLikeTheLineDisciplinesMarksArriveAsSent) {
  // The port reads marked input (a 0xFF byte comes doubled, a break as
  // 0xFF 0x00 0x00) and takes the marks out: data that looks like a mark is
  // data, the receive count is of data bytes, and a mark that one read cuts
  // in two is taken out across the reads.
  std::string data;
  for (int i = 0; i < 64; ++i)
    data += std::string("\xFF\x00\x00", 3) + "A\xFF\xFF" + std::string("\xFF\x00", 2) + "B\xFF";
  ASSERT_TRUE(pty_.Send(data));
  ASSERT_TRUE(port_->WaitInQueue(static_cast<DWORD>(data.size())));
  EXPECT_EQ(port_->InQueue(), data.size()) << "no mark is counted";
  std::string got;
  for (std::size_t size : {1u, 2u, 3u, 5u, 4096u}) {
    const std::string piece = port_->ReadNow(static_cast<DWORD>(size));
    got += piece;
    if (piece.empty()) break;
  }
  EXPECT_EQ(got, data.substr(0, got.size()));
  // The rest through one-byte reads, straight from the device: every mark
  // is cut somewhere.
  ASSERT_TRUE(pty_.Send(data));
  std::string rest;
  const std::string want = data.substr(got.size()) + data;
  WaitUntil([&] {
    for (std::string b; !(b = port_->ReadNow(1)).empty();) rest += b;
    return rest.size() >= want.size();
  });
  EXPECT_EQ(rest, want);
}

TEST_F(Transfer, AMegabyteArrivesWholeAndInOrderBothWays) {
  const std::string data = Pattern(1 << 20);
  {
    // Out: the write is taken as the far end reads.
    std::string got;
    std::thread reader([&] { got = pty_.Receive(data.size()); });
    EXPECT_EQ(port_->WriteAll(data), data.size());
    reader.join();
    EXPECT_TRUE(got == data) << "received " << got.size() << " bytes";
  }
  {
    // In: one read for the whole megabyte, fed in pieces by the far end.
    ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0)));
    Request r;
    std::string buf;
    DWORD done = 0;
    const bool pending = StartRead(r, buf, static_cast<DWORD>(data.size()), &done);
    std::thread writer([&] { pty_.Send(data); });
    if (pending) {
      EXPECT_TRUE(r.Done());
      EXPECT_TRUE(r.Result(&done));
    }
    writer.join();
    EXPECT_EQ(done, data.size());
    EXPECT_TRUE(buf == data);
  }
}

TEST_F(Transfer, ReadThatReturnsAtOnceTakesWhatIsQueued) {
  Request r;
  std::string buf(10, '\0');
  DWORD done = 99;
  ASSERT_TRUE(Services().ReadFile(h(), buf.data(), 10, &done, &r)) << "nothing queued";
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(r.Signalled()) << "a request done at once signals its event";

  ASSERT_TRUE(pty_.Send("abcd"));
  ASSERT_TRUE(port_->WaitInQueue(4));
  EXPECT_EQ(port_->InQueue(), 4u);
  Request r2;
  ASSERT_TRUE(Services().ReadFile(h(), buf.data(), 10, &done, &r2));
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(buf.substr(0, 4), "abcd");
  DWORD count = 0;
  EXPECT_TRUE(r2.Result(&count));
  EXPECT_EQ(count, 4u);
}

TEST_F(Transfer, TimeoutsEndPendingReadsWithTheBytesSoFar) {
  struct Row {
    const char* what;
    COMMTIMEOUTS timeouts;
    std::string before;  // sent before the read starts
    std::string during;  // sent while it is pending
    DWORD want;
    bool atOnce;
    DWORD expect;
  } rows[] = {
      {"first bytes, some queued", Timeouts(MAXDWORD, MAXDWORD, 5000), "xyz", "", 10, true, 3},
      {"first bytes, none queued", Timeouts(MAXDWORD, MAXDWORD, 5000), "", "ab", 10, false, 2},
      {"first bytes, none come", Timeouts(MAXDWORD, MAXDWORD, 50), "", "", 10, false, 0},
      {"total constant", Timeouts(0, 0, 200), "", "abcd", 10, false, 4},
      {"total multiplier", Timeouts(0, 20, 0), "", "abc", 10, false, 3},
      {"interval", Timeouts(50, 0, 0), "", "abc", 10, false, 3},
      {"count reached first", Timeouts(0, 0, 5000), "", "0123456789", 10, false, 10},
      {"count queued already", Timeouts(0, 0, 0), "0123456789", "", 10, true, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(port_->SetTimeouts(row.timeouts));
    ASSERT_TRUE(pty_.Send(row.before));
    ASSERT_TRUE(port_->WaitInQueue(static_cast<DWORD>(row.before.size())));
    Request r;
    std::string buf;
    DWORD done = 0;
    const bool pending = StartRead(r, buf, row.want, &done);
    EXPECT_EQ(!pending, row.atOnce);
    if (pending) {
      ASSERT_TRUE(pty_.Send(row.during));
      ASSERT_TRUE(r.Done());
      ASSERT_TRUE(r.Result(&done));
    }
    EXPECT_EQ(done, row.expect);
    EXPECT_EQ(buf.substr(0, done), (row.before + row.during).substr(0, done));
    ASSERT_TRUE(Services().PurgeComm(h(), PURGE_RXCLEAR));
  }
}

TEST_F(Transfer, ReadWithoutTimeoutsWaitsForEveryByte) {
  ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0)));
  Request r;
  std::string buf;
  DWORD done = 0;
  ASSERT_TRUE(StartRead(r, buf, 10, &done));
  ASSERT_TRUE(pty_.Send("abcd"));
  EXPECT_FALSE(r.Signalled(200)) << "4 of 10 bytes must not end it";
  DWORD count = 0, error = 0;
  EXPECT_FALSE(r.Result(&count, &error));
  EXPECT_EQ(error, ERROR_IO_INCOMPLETE);
  ASSERT_TRUE(pty_.Send("efghij"));
  ASSERT_TRUE(r.Done());
  ASSERT_TRUE(r.Result(&count));
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(buf, "abcdefghij");
}

TEST_F(Transfer, AbortEndsAPendingReadAndKeepsQueuedBytes) {
  ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0)));
  Request r;
  std::string buf;
  DWORD done = 0;
  ASSERT_TRUE(StartRead(r, buf, 10, &done));
  ASSERT_TRUE(Services().PurgeComm(h(), PURGE_TXABORT | PURGE_RXABORT));
  ASSERT_TRUE(r.Signalled());
  DWORD count = 0, error = 0;
  EXPECT_FALSE(r.Result(&count, &error));
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);

  // Aborting discards nothing that is queued; clearing does.
  ASSERT_TRUE(pty_.Send("keep"));
  ASSERT_TRUE(port_->WaitInQueue(4));
  ASSERT_TRUE(Services().PurgeComm(h(), PURGE_RXABORT));
  EXPECT_EQ(port_->InQueue(), 4u);
  ASSERT_TRUE(Services().PurgeComm(h(), PURGE_RXCLEAR));
  EXPECT_EQ(port_->InQueue(), 0u);
  EXPECT_FALSE(Services().PurgeComm(h(), 0x10));
  EXPECT_EQ(Services().GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Transfer, AWriteTheLineCannotTakeStaysPendingUntilItIsTaken) {
  // The far end reads nothing, so the pty's buffer fills and the write
  // waits; with no write timeout it completes once the far end drains it.
  Request r;
  std::string data;
  ASSERT_NO_FATAL_FAILURE(StartPendingWrite(r, 0, &data));
  COMSTAT st{};
  DWORD errors = 0;
  ASSERT_TRUE(Services().ClearCommError(h(), &errors, &st));
  EXPECT_GT(st.cbOutQue, 0u) << "the untaken bytes count as queued for sending";
  EXPECT_FALSE(r.Signalled(100));
  const std::string got = pty_.Receive(data.size());
  ASSERT_TRUE(r.Done());
  DWORD count = 0;
  ASSERT_TRUE(r.Result(&count));
  EXPECT_EQ(count, data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(Transfer, AWriteTimeoutReportsTheBytesTaken) {
  Request r;
  std::string data;
  ASSERT_NO_FATAL_FAILURE(StartPendingWrite(r, 200, &data));
  ASSERT_TRUE(r.Done());
  DWORD count = 0;
  ASSERT_TRUE(r.Result(&count)) << "a timed-out write still succeeds";
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, data.size());
  // Exactly the bytes it reported reached the line.
  const std::string got = pty_.Receive(count);
  EXPECT_TRUE(got == data.substr(0, count));
  EXPECT_EQ(pty_.Drain(), "");
}

TEST_F(Transfer, AbortEndsAPendingWrite) {
  Request r;
  std::string data;
  ASSERT_NO_FATAL_FAILURE(StartPendingWrite(r, 0, &data));
  ASSERT_TRUE(Services().PurgeComm(h(), PURGE_TXABORT));
  ASSERT_TRUE(r.Signalled());
  DWORD count = 0, error = 0;
  EXPECT_FALSE(r.Result(&count, &error));
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  EXPECT_LT(count, data.size());
}

TEST_F(Transfer, CloseEndsPendingRequestsAsCancelled) {
  ASSERT_TRUE(port_->SetTimeouts(Timeouts(0, 0, 0)));
  Request read, wait;
  std::string buf;
  DWORD done = 0, mask = 0;
  ASSERT_TRUE(StartRead(read, buf, 10, &done));
  ASSERT_TRUE(Services().SetCommMask(h(), EV_RXCHAR));
  ASSERT_FALSE(Services().WaitCommEvent(h(), &mask, &wait));
  ASSERT_TRUE(port_->Close());
  for (Request* r : {&read, &wait}) {
    ASSERT_TRUE(r->Signalled());
    DWORD count = 0, error = 0;
    EXPECT_FALSE(r->Result(&count, &error));
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  }
}

TEST_F(Transfer, AWriteWaitingWhileTheFarEndIsBlockedOnOurFullQueueSleeps) {
  // Neither side reads: our write waits for room on the line, and the far
  // end is blocked writing into our full receive queue. Nothing can change,
  // so the port must sleep; a port that retries its write on every wake-up
  // keeps both sides busy.
  BlockedFarWriter far(pty_);
  ASSERT_TRUE(port_->WaitInQueue(4000));
  // More than the line takes while nobody reads, and little enough that
  // copying it (a write's bytes are copied when it starts) is no real part
  // of the processor time measured: 1 MiB writes every 100 ms cost a tenth
  // of a second per second under AddressSanitizer on a busy machine.
  const std::string data = Pattern(1 << 17);
  struct Row {
    const char* name;
    DWORD writeTimeoutMs;  // 0: none, one write waits the whole window
  } rows[] = {{"one write without a timeout", 0}, {"writes that time out after 100 ms", 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(port_->SetTimeouts(Timeouts(MAXDWORD, 0, 0, 0, row.writeTimeoutMs)));
    const CpuMeter meter;
    int writes = 0;
    while (meter.Taken().wallSeconds < 1) {
      Request r;
      DWORD done = 0;
      ++writes;
      if (Services().WriteFile(h(), data.data(), static_cast<DWORD>(data.size()), &done, &r))
        continue;
      ASSERT_EQ(Services().GetLastError(), ERROR_IO_PENDING);
      if (row.writeTimeoutMs == 0) {
        EXPECT_FALSE(r.Signalled(1000)) << "no room was made, so the write cannot end";
        ASSERT_TRUE(Services().PurgeComm(h(), PURGE_TXABORT));
      }
      ASSERT_TRUE(r.Done());
    }
    EXPECT_LT(meter.Taken().Share(), 0.1)
        << "the port spins while its write waits (" << writes << " writes)";
  }
}
