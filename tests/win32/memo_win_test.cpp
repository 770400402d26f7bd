// The memo's Win32 view on user32's real edit control (under Wine): a
// mebibyte received in chunks reaches the control whole, whatever shape the
// text has, a long line drawn in short rows whose breaks the model and
// copying never hold; past its scrollback the control keeps the newest text
// and the model every byte, and an edit the user makes there keeps them in
// step.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "common/serve_until.h"
#include "controls.h"
#include "forms.h"
#include "win32_backend.h"

namespace {

class MemoWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    SetViewBackend(&backend);
    form = std::make_unique<TForm>(nullptr);
    form->SetBounds(0, 0, 388, 257);
    memo = new TMemo(form.get());
    memo->SetParent(form.get());
    memo->SetAlign(alClient);
    memo->SetScrollBars(ssVertical);
    memo->Font()->SetName("Courier New");
    memo->Font()->SetHeight(-13);
    form->Show();
    window = backend.WindowOf(memo);
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    form.reset();
    SetViewBackend(nullptr);
    Application->ProcessMessages();
  }

  // Appends text in chunks of `chunk` bytes, the main loop run between
  // them as between deliveries.
  // With `shownEach`, each chunk is in the control before the next comes,
  // as when text arrives no faster than the view shows it; without, the
  // view shows what its screen updates manage and the rest at the end.
  void Feed(const std::string& text, std::size_t chunk, bool shownEach = false) {
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      memo->AppendText(std::string_view(text).substr(at, chunk));
      Application->ProcessMessages();
      if (shownEach) backend.FlushMemos();
    }
    backend.FlushMemos();
  }
  std::string Shown() const {
    std::string s(static_cast<std::size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
    s.resize(
        static_cast<std::size_t>(::GetWindowTextA(window, s.data(), static_cast<int>(s.size()))));
    return s;
  }
  // What copying the control's characters [from, to) puts on the clipboard.
  std::string Copied(DWORD from, DWORD to) {
    ::SendMessageA(window, EM_SETSEL, from, to);
    if (!::OpenClipboard(window)) return "(no clipboard)";
    ::EmptyClipboard();
    ::CloseClipboard();
    ::SendMessageA(window, WM_COPY, 0, 0);
    std::string text = "(nothing copied)";
    if (::OpenClipboard(window)) {
      if (HANDLE h = ::GetClipboardData(CF_TEXT))
        if (const char* p = static_cast<const char*>(::GlobalLock(h))) {
          text = p;
          ::GlobalUnlock(h);
        }
      ::CloseClipboard();
    }
    return text;
  }

  TWin32Backend backend;
  std::unique_ptr<TForm> form;
  TMemo* memo = nullptr;
  HWND window = nullptr;
};

std::string WithoutLineEnds(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s.compare(i, 2, "\r\n") == 0) ++i;
    else out += s[i];
  return out;
}

// The longest run of characters in `s` without a CR LF.
std::size_t LongestLine(const std::string& s) {
  std::size_t longest = 0;
  for (std::size_t from = 0; from <= s.size();) {
    const std::size_t end = std::min(s.find("\r\n", from), s.size());
    longest = std::max(longest, end - from);
    from = end + 2;
  }
  return longest;
}

// `size` bytes made of `unit` repeated.
std::string Repeat(const std::string& unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

std::string Words(std::size_t width, const std::string& end) {
  std::string line;
  for (std::size_t i = 0; line.size() < width; ++i) line += "word" + std::to_string(i % 97) + ' ';
  line.resize(width);
  return line + end;
}

TEST_F(MemoWinTest, AMebibyteReachesTheControlWholeWhateverItsShape) {
  // Every byte but 0 (the model drops a chunk from its first byte 0).
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  struct Row {
    const char* name;
    std::string text;
    std::size_t chunk;
  };
  const std::size_t mib = 1 << 20;
  const Row rows[] = {
      {"no line break", Repeat("0123456789abcdef ", mib), 1024},
      {"lines of 100,000 characters", Repeat(Words(100000, "\r\n"), mib), 1024},
      {"CR only", Repeat(Words(80, "\r"), mib), 1000},
      {"LF only", Repeat(Words(80, "\n"), mib), 777},
      {"CR LF", Repeat(Words(62, "\r\n"), mib), 4096},
      {"every byte value", Repeat(bytes, mib), 1024},
  };
  const LRESULT limit = ::SendMessageA(window, EM_GETLIMITTEXT, 0, 0);
  EXPECT_GT(static_cast<unsigned long>(limit), 2ul * mib) << "the control would stop taking text";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    memo->Clear();
    ASSERT_EQ(Shown(), "");
    Feed(row.text, row.chunk);
    ASSERT_EQ(memo->Text().size(), row.text.size());
    EXPECT_TRUE(memo->Text() == row.text) << "the model's text differs";
    EXPECT_EQ(backend.MemoShownFrom(memo), 0u);
    // The control holds every byte in order; a line of its own is never
    // long, only the CR LFs that break one for display are added; and
    // copying it all gives the bytes as received.
    const std::string shown = Shown();
    EXPECT_GE(shown.size(), row.text.size());
    EXPECT_TRUE(WithoutLineEnds(shown) == WithoutLineEnds(row.text))
        << "the control's text differs";
    EXPECT_LE(LongestLine(shown), 4096u);
    EXPECT_TRUE(Copied(0, static_cast<DWORD>(shown.size())) == row.text)
        << "copying differs from the received bytes";
  }
}

TEST_F(MemoWinTest, EditsNextToTheBreaksMadeForDisplayKeepTheModelAsReceived) {
  const std::string text = Repeat("0123456789abcdef ", 20000);
  struct Row {
    const char* name;
    int from, to;  // the control's characters replaced, from the first break made for display
    const char* typed;
    int modelFrom, modelTo;  // what that is in the received text, from the byte after the break
  };
  const Row rows[] = {
      {"typed just after a break", 2, 2, "Z", 0, 0},
      {"typed just before a break", 0, 0, "Y", 0, 0},
      {"a selection across a break replaced", -3, 5, "-", -3, 3},
      {"a selection across a break deleted", -1, 3, "", -1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    memo->Clear();
    Feed(text, 1024);
    const std::string shown = Shown();
    const std::size_t at = shown.find("\r\n");
    ASSERT_NE(at, std::string::npos) << "no line was broken for display";
    ASSERT_LT(at, 4096u);
    ::SendMessageA(window, EM_SETSEL, static_cast<WPARAM>(static_cast<int>(at) + row.from),
                   static_cast<LPARAM>(static_cast<int>(at) + row.to));
    ::SendMessageA(window, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(row.typed));
    const std::string expected =
        text.substr(0, at + row.modelFrom) + row.typed + text.substr(at + row.modelTo);
    EXPECT_TRUE(memo->Text() == expected) << memo->Text().substr(at - 8, 24);
    // Text that arrives after the edit follows it, and copying still
    // gives what the model holds.
    Feed("end\r\n", 1024);
    EXPECT_TRUE(memo->Text() == expected + "end\r\n");
    EXPECT_TRUE(Copied(0, static_cast<DWORD>(Shown().size())) == memo->Text());
  }
  // Copying part of it: a selection that starts or ends inside a break
  // gives the characters around it.
  memo->Clear();
  Feed(text, 1024);
  const std::size_t at = Shown().find("\r\n");
  EXPECT_EQ(Copied(static_cast<DWORD>(at - 4), static_cast<DWORD>(at + 6)), text.substr(at - 4, 8));
  EXPECT_EQ(Copied(static_cast<DWORD>(at + 1), static_cast<DWORD>(at + 6)), text.substr(at, 4));
}

TEST_F(MemoWinTest, PastItsScrollbackTheControlKeepsTheNewestAndTheModelEverything) {
  std::string text;
  for (int i = 0; text.size() < 5u * (1 << 20); ++i)
    text += "line " + std::to_string(i) + " of the long run\r\n";
  Feed(text, 2048, true);
  ASSERT_TRUE(memo->Text() == text);
  const std::size_t from = backend.MemoShownFrom(memo);
  ASSERT_GT(from, 0u);
  const std::string shown = Shown();
  EXPECT_GE(shown.size(), 3u << 19) << "at least 1.5 MiB stay in view";
  EXPECT_LE(shown.size(), 2u << 20);
  EXPECT_TRUE(shown == text.substr(from)) << "the control holds the newest text, from a line start";
  EXPECT_EQ(LongestLine(shown), LongestLine(text)) << "short lines are never broken for display";
  EXPECT_EQ(text[from - 1], '\n');

  // The user types at the end of what the control holds: the model keeps
  // the part no longer shown, and gets the key.
  memo->SetFocus();
  ::SendMessageA(window, EM_SETSEL, 0x7FFFFFFF, 0x7FFFFFFF);
  ::SendMessageA(window, WM_CHAR, 'Z', 1);
  EXPECT_TRUE(memo->Text() == text + "Z");
  // And text that arrives after it follows it.
  Feed("after\r\n", 1024);
  EXPECT_TRUE(memo->Text() == text + "Zafter\r\n");
  EXPECT_TRUE(Shown() == memo->Text().substr(backend.MemoShownFrom(memo)));
}

TEST_F(MemoWinTest, TextArrivingFasterThanTheControlTakesItLeavesTheControlTheNewestWholeLines) {
  // Chunks back to back: the view's screen updates show what they can in
  // their time and, once more waits than the scrollback holds, it starts
  // again from the newest part. Whatever it skipped, the control holds one
  // unbroken stretch of the newest text, from a line start.
  std::string text;
  for (int i = 0; text.size() < 5u * (1 << 20); ++i)
    text += "line " + std::to_string(i) + " of the long run\r\n";
  Feed(text, 2048);
  ASSERT_TRUE(memo->Text() == text);
  const std::size_t from = backend.MemoShownFrom(memo);
  const std::string shown = Shown();
  EXPECT_TRUE(shown == text.substr(from)) << "the control holds the newest text whole";
  if (from > 0) EXPECT_EQ(text[from - 1], '\n');
  EXPECT_GE(shown.size(), 1u << 18);
  EXPECT_LE(shown.size(), 2u << 20);
}

TEST_F(MemoWinTest, TextSetByTheModelReplacesWhatWasGatheredAndTheControlFollowsIt) {
  memo->AppendText("not shown yet");
  memo->Clear();
  memo->AppendText("ab");
  memo->AppendText("cd");
  backend.FlushMemos();
  EXPECT_EQ(Shown(), "abcd");
  // Without a flush by hand: the main loop shows it with its next update.
  memo->AppendText("ef\r\n");
  zvtest::ServeUntil([&] { return Shown() == "abcdef\r\n"; }, std::chrono::seconds(20));
  EXPECT_EQ(Shown(), "abcdef\r\n");
  memo->SetText("whole\r\ntext");
  EXPECT_EQ(Shown(), "whole\r\ntext");
  EXPECT_EQ(memo->Text(), "whole\r\ntext");
}

TEST_F(MemoWinTest, AnEditTheViewDidNotSeeComingKeepsTheGatheredText) {
  Feed("shown\r\n", 1024);
  memo->AppendText("gathered");
  // The control changes its text with no key or clipboard message first:
  // the model gets the edit and keeps the text still on its way to the
  // control.
  ::SendMessageA(window, EM_SETSEL, 0, 0);
  ::SendMessageA(window, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("pasted "));
  EXPECT_EQ(memo->Text(), "pasted shown\r\ngathered");
  EXPECT_EQ(Shown(), "pasted shown\r\ngathered");
  memo->AppendText("more");
  backend.FlushMemos();
  EXPECT_EQ(memo->Text(), "pasted shown\r\ngatheredmore");
  EXPECT_EQ(Shown(), memo->Text());
}

}  // namespace
