// The memo's Win32 view on user32's real edit control (under Wine): a
// mebibyte received in chunks reaches the control whole, whatever shape the
// text has; past its scrollback the control keeps the newest text and the
// model every byte, and an edit the user makes there keeps them in step.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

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
  void Feed(const std::string& text, std::size_t chunk) {
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      memo->AppendText(std::string_view(text).substr(at, chunk));
      Application->ProcessMessages();
    }
    backend.FlushMemos();
  }
  std::string Shown() const {
    std::string s(static_cast<std::size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
    s.resize(static_cast<std::size_t>(::GetWindowTextA(window, s.data(), static_cast<int>(s.size()))));
    return s;
  }

  TWin32Backend backend;
  std::unique_ptr<TForm> form;
  TMemo* memo = nullptr;
  HWND window = nullptr;
};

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
    const std::string shown = Shown();
    EXPECT_EQ(shown.size(), row.text.size());
    EXPECT_TRUE(shown == row.text) << "the control's text differs from the received bytes";
  }
}

TEST_F(MemoWinTest, PastItsScrollbackTheControlKeepsTheNewestAndTheModelEverything) {
  std::string text;
  for (int i = 0; text.size() < 5u * (1 << 20); ++i) text += "line " + std::to_string(i) + " of the long run\r\n";
  Feed(text, 2048);
  ASSERT_TRUE(memo->Text() == text);
  const std::size_t from = backend.MemoShownFrom(memo);
  ASSERT_GT(from, 0u);
  const std::string shown = Shown();
  EXPECT_GE(shown.size(), 3u << 19) << "at least 1.5 MiB stay in view";
  EXPECT_LE(shown.size(), 2u << 20);
  EXPECT_TRUE(shown == text.substr(from)) << "the control holds the newest text, from a line start";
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

TEST_F(MemoWinTest, TextSetByTheModelReplacesWhatWasGatheredAndTheControlFollowsIt) {
  memo->AppendText("not shown yet");
  memo->Clear();
  memo->AppendText("ab");
  memo->AppendText("cd");
  backend.FlushMemos();
  EXPECT_EQ(Shown(), "abcd");
  // Without a flush by hand: the main loop shows it with its next update.
  memo->AppendText("ef\r\n");
  const DWORD start = ::GetTickCount();
  while (Shown() != "abcdef\r\n" && ::GetTickCount() - start < 20000) {
    Application->ProcessMessages();
    ::Sleep(1);
  }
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
