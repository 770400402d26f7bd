// ReadText into a text that is used again, as a receive handler's is: the
// read overwrites what the text held and the text ends as exactly what
// arrived, whatever it held before; a request disposed of is not handed out
// with anything of its last use.
#include "common/sim_fixture.h"

using namespace zyvarn;

using ReadReuse = SimFixture;

TEST_F(ReadReuse, TheTextEndsAsExactlyWhatArrivedWhateverItHeld) {
  OpenPort();
  struct Row {
    const char* name;
    std::string before;  // what the text holds when ReadText is called
    std::string queued;
    std::int32_t count;
    std::string after;
  } rows[] = {
      {"longer text, fewer bytes", "0123456789", "ab", 10, "ab"},
      {"shorter text, more bytes", "x", std::string("a\0b\0c", 5), 5, std::string("a\0b\0c", 5)},
      {"same length", "wxyz", "abcd", 4, "abcd"},
      {"count below what is queued", "0123456789", "abcdef", 3, "abc"},
      {"nothing queued", "stale", "", 8, ""},
      {"empty text", "", "hello", 16, "hello"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string text = r.before;
    if (!r.queued.empty()) sim.Feed(r.queued);
    EXPECT_EQ(port.ReadText(text, r.count), static_cast<std::int32_t>(r.after.size()));
    EXPECT_EQ(text, r.after);
    // Whatever the row left queued goes, so the next row starts empty.
    std::string rest;
    port.ReadText(rest, 64);
  }
}

TEST_F(ReadReuse, ARequestMadeAfterAnotherWasDisposedStartsClean) {
  OpenPort();
  const std::size_t handles = sim.LiveHandles();
  PPortRequest first = nullptr;
  port.NewRequest(first);
  EXPECT_EQ(port.StartWriteText("abc", first), 3);
  EXPECT_EQ(port.AwaitRequest(first), 3);
  port.DisposeRequest(first);
  EXPECT_EQ(first, nullptr);

  PPortRequest next = nullptr;
  port.NewRequest(next);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Buffer, nullptr) << "the copy of the last write went with it";
  EXPECT_EQ(next->BufferSize, 0);
  EXPECT_EQ(next->Direction, rdWrite);
  EXPECT_EQ(next->Overlapped.Internal, 0u);
  EXPECT_EQ(next->Overlapped.InternalHigh, 0u);
  EXPECT_EQ(port.AwaitRequest(next), 0) << "a never-started request is complete with 0 bytes";
  // Two requests at once are two requests.
  PPortRequest other = nullptr;
  port.NewRequest(other);
  EXPECT_NE(other, next);
  EXPECT_NE(other->Overlapped.hEvent, next->Overlapped.hEvent);
  port.DisposeRequest(other);
  port.DisposeRequest(next);
  EXPECT_EQ(sim.LiveHandles(), handles) << "every request's event was closed";
  sim.TakeSent();
}
