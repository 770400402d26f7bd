// The memo's Win32 view on user32's real edit control (under Wine): the
// control holds the model's text byte for byte whatever shape the text has,
// and copying gives the bytes received; past the scrollback's bound the
// model and the control stay equal and at the bound; a row start of the
// control is where a long line is cut; an edit the user makes there keeps
// the model in step; and the newest text stays in view unless the user
// scrolled away, when appending moves nothing the user sees.
//
// With ZV_MEMO_SCREENSHOT set to a file name, the long-line test also saves
// a picture of its form there (a BMP).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/serve_until.h"
#include "controls.h"
#include "forms.h"
#include "memo_screen.h"
#include "win32_backend.h"

using namespace zyvarn;

namespace {

double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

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
  // them as between deliveries, and then hands the control what still
  // waits. With `shownEach`, each chunk is in the control before the next
  // comes, as when text arrives no faster than the view shows it; without,
  // the view shows what its turns manage.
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
  int FirstVisibleRow() const {
    return static_cast<int>(::SendMessageA(window, EM_GETFIRSTVISIBLELINE, 0, 0));
  }
  int Rows() const { return static_cast<int>(::SendMessageA(window, EM_GETLINECOUNT, 0, 0)); }
  // The start of a row of the control.
  std::size_t RowStart(int row) const {
    return static_cast<std::size_t>(::SendMessageA(window, EM_LINEINDEX, row, 0));
  }
  bool LastRowVisible() const {
    RECT r{};
    ::SendMessageA(window, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&r));
    TEXTMETRICA tm{};
    HDC dc = ::GetDC(window);
    HGDIOBJ old =
        ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(window, WM_GETFONT, 0, 0)));
    ::GetTextMetricsA(dc, &tm);
    ::SelectObject(dc, old);
    ::ReleaseDC(window, dc);
    return FirstVisibleRow() + (r.bottom - r.top) / std::max(1L, tm.tmHeight) >= Rows();
  }
  std::pair<DWORD, DWORD> Selection() const {
    DWORD from = 0, to = 0;
    ::SendMessageA(window, EM_GETSEL, reinterpret_cast<WPARAM>(&from),
                   reinterpret_cast<LPARAM>(&to));
    return {from, to};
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

// Numbered lines up to `size` bytes, each line told apart from the others.
std::string NumberedLines(std::size_t size, const char* end = "\r\n") {
  std::string text;
  for (int i = 0; text.size() < size; ++i)
    text += "line " + std::to_string(i) + " of the long run" + end;
  return text;
}

// Every byte but 0 (the model drops a chunk from its first byte 0).
std::string EveryByte() {
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

constexpr std::size_t kMiB = 1 << 20;

struct Shape {
  const char* name;
  std::string text;
  std::size_t chunk;
};

TEST_F(MemoWinTest, TheControlHoldsTheModelsTextByteForByteWhateverItsShape) {
  const Shape shapes[] = {
      {"no line break", Repeat("0123456789abcdef ", kMiB), 1024},
      {"lines of 100,000 characters", Repeat(Words(100000, "\r\n"), kMiB), 1024},
      {"CR only", Repeat(Words(80, "\r"), kMiB), 1000},
      {"LF only", Repeat(Words(80, "\n"), kMiB), 777},
      {"CR LF", Repeat(Words(62, "\r\n"), kMiB), 4096},
      {"every byte value", Repeat(EveryByte(), kMiB), 1024},
  };
  const LRESULT limit = ::SendMessageA(window, EM_GETLIMITTEXT, 0, 0);
  EXPECT_GT(static_cast<unsigned long>(limit), 2ul * kMiB) << "the control would stop taking text";
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    memo->Clear();
    ASSERT_EQ(Shown(), "");
    const double started = Seconds();
    Feed(shape.text, shape.chunk);
    std::printf("[ shape    ] %s: %.2f s\n", shape.name, Seconds() - started);
    ASSERT_EQ(memo->Text().size(), shape.text.size());
    EXPECT_TRUE(memo->Text() == shape.text) << "the model's text differs";
    const std::string shown = Shown();
    ASSERT_EQ(shown.size(), shape.text.size());
    EXPECT_TRUE(shown == shape.text) << "the control's text differs";
    EXPECT_TRUE(LastRowVisible()) << "the newest text is out of view";
    EXPECT_TRUE(Copied(0, static_cast<DWORD>(shown.size())) == shape.text)
        << "copying differs from the received bytes";
    EXPECT_EQ(Copied(1000, 1100), shape.text.substr(1000, 100));
  }
}

TEST_F(MemoWinTest, FarPastTheBoundTheModelAndTheControlStayEqualAndAtTheBound) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t chunk;
    std::size_t most, keep;  // 0: the default bound
    bool shownEach;
  };
  // Lines ended by a lone CR are one paragraph to Wine's control, which
  // ends no row there: the cut falls where one of its rows starts.
  const Row rows[] = {
      {"CR LF lines, the default bound", NumberedLines(5 * kMiB), 2048, 0, 0, true},
      {"CR LF lines arriving faster than shown", NumberedLines(5 * kMiB), 2048, 0, 0, false},
      {"no line break", Repeat("0123456789abcdef ", 2 * kMiB), 1024, 384 * 1024, 256 * 1024, true},
      {"lines of 100,000 characters", Repeat(Words(100000, "\r\n"), 2 * kMiB), 1024, 384 * 1024,
       256 * 1024, true},
      {"every byte value", Repeat(EveryByte(), 2 * kMiB), 1024, 384 * 1024, 256 * 1024, true},
      {"CR only", Repeat(Words(80, "\r"), 2 * kMiB), 1000, 384 * 1024, 256 * 1024, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    memo->Clear();
    if (row.most != 0) memo->SetScrollback(row.most, row.keep);
    else memo->SetScrollback(kScrollbackMost, kScrollbackKeep);
    const double started = Seconds();
    Feed(row.text, row.chunk, row.shownEach);
    std::printf("[ bound    ] %s: %.2f s\n", row.name, Seconds() - started);
    const std::string& text = memo->Text();
    EXPECT_LE(text.size(), memo->ScrollbackMost());
    EXPECT_GE(text.size(), memo->ScrollbackKeep() / 2);
    EXPECT_TRUE(row.text.compare(row.text.size() - text.size(), text.size(), text) == 0)
        << "the model holds the newest text";
    EXPECT_TRUE(Shown() == text) << "the control holds the model's text";
    EXPECT_TRUE(LastRowVisible()) << "the newest text is out of view";
  }
  // The user types at the end: the model gets the key, and text that
  // arrives after it follows it, in the model and in the control.
  const std::string before = memo->Text();
  memo->SetFocus();
  ::SendMessageA(window, EM_SETSEL, 0x7FFFFFFF, 0x7FFFFFFF);
  ::SendMessageA(window, WM_CHAR, 'Z', 1);
  EXPECT_TRUE(memo->Text() == before + "Z");
  Feed("after\r\n", 1024);
  EXPECT_TRUE(memo->Text() == before + "Zafter\r\n");
  EXPECT_TRUE(Shown() == memo->Text());
}

TEST_F(MemoWinTest, ALongLineIsCutWhereARowOfTheControlStarts) {
  Feed(Repeat("0123456789abcdef ", 64 * 1024), 4096);
  ASSERT_GT(Rows(), 100);
  IControlView* view = memo->View();
  for (const std::size_t at : {std::size_t{1}, std::size_t{5000}, std::size_t{33333}}) {
    SCOPED_TRACE(at);
    const std::size_t row = view->RowStartFrom(at);
    const int line = static_cast<int>(::SendMessageA(window, EM_LINEFROMCHAR, row, 0));
    EXPECT_EQ(RowStart(line), row) << "a row starts there";
    EXPECT_GE(row, at);
    EXPECT_LT(RowStart(line - 1), at) << "the first row start from there";
  }
  // Past what the control holds, it does not know.
  EXPECT_EQ(view->RowStartFrom(memo->Text().size() + 10), memo->Text().size() + 10);

  // The model's cut then falls on a row start: the rows that stay keep
  // their text.
  memo->SetScrollback(64 * 1024, 48 * 1024);
  const std::size_t size = memo->Text().size();
  const std::size_t cutFrom = view->RowStartFrom(size - 48 * 1024 + 1);
  const int line = static_cast<int>(::SendMessageA(window, EM_LINEFROMCHAR, cutFrom, 0));
  const std::size_t secondRow = RowStart(line + 1) - cutFrom;
  Feed("more", 1024);
  EXPECT_EQ(memo->Text().size(), size + 4 - cutFrom);
  EXPECT_TRUE(Shown() == memo->Text());
  EXPECT_EQ(RowStart(1), secondRow) << "the rows after the cut are as they were";

  // A screenshot of the newest text of a long line, when asked for.
  if (const char* path = std::getenv("ZV_MEMO_SCREENSHOT")) {
    HWND top = backend.WindowOf(form.get());
    ::SetWindowPos(top, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ::RedrawWindow(top, nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Application->ProcessMessages();
    RECT r{};
    ::GetWindowRect(top, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = ::GetDC(nullptr);
    HDC mem = ::CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;  // bottom-up, as BMP files are
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(dib, nullptr);
    HGDIOBJ old = ::SelectObject(mem, dib);
    ::BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    ::GdiFlush();
    const DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
    const DWORD bytes = stride * static_cast<DWORD>(h);
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
    fh.bfSize = fh.bfOffBits + bytes;
    FILE* f = std::fopen(path, "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f) {
      EXPECT_EQ(std::fwrite(&fh, sizeof fh, 1, f), 1u);
      EXPECT_EQ(std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f), 1u);
      EXPECT_EQ(std::fwrite(bits, bytes, 1, f), 1u);
      std::fclose(f);
    }
    ::SelectObject(mem, old);
    ::DeleteObject(dib);
    ::DeleteDC(mem);
    ::ReleaseDC(nullptr, screen);
  }
}

TEST_F(MemoWinTest, AnEditInTheControlIsTheModelsEdit) {
  const std::string text = Repeat("0123456789abcdef ", 20000) + "\r\n" + NumberedLines(64 * 1024);
  struct Row {
    const char* name;
    std::size_t from, to;  // the characters replaced
    const char* typed;
  };
  const Row rows[] = {
      {"typed inside a long line", 4000, 4000, "Z"},
      {"a selection across the line end replaced", 19990, 20010, "-"},
      {"a selection deleted", 100, 5000, ""},
      {"the long line ended", 10000, 10000, "\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    memo->Clear();
    Feed(text, 1024);
    ::SendMessageA(window, EM_SETSEL, row.from, row.to);
    ::SendMessageA(window, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(row.typed));
    const std::string expected = text.substr(0, row.from) + row.typed + text.substr(row.to);
    EXPECT_TRUE(memo->Text() == expected);
    EXPECT_TRUE(Shown() == expected);
    // Text that arrives after the edit follows it.
    Feed("end\r\n", 1024);
    EXPECT_TRUE(memo->Text() == expected + "end\r\n");
    EXPECT_TRUE(Shown() == memo->Text());
  }
}

TEST_F(MemoWinTest, AnEditTheViewDidNotSeeComingKeepsTheWaitingText) {
  Feed("shown\r\n", 1024);
  memo->AppendText("waiting");
  // The control changes its text with no key or clipboard message first:
  // the model gets the edit and keeps the text still on its way to the
  // control.
  ::SendMessageA(window, EM_SETSEL, 0, 0);
  ::SendMessageA(window, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>("pasted "));
  EXPECT_EQ(memo->Text(), "pasted shown\r\nwaiting");
  EXPECT_EQ(Shown(), "pasted shown\r\nwaiting");
  memo->AppendText("more");
  backend.FlushMemos();
  EXPECT_EQ(memo->Text(), "pasted shown\r\nwaitingmore");
  EXPECT_EQ(Shown(), memo->Text());
}

TEST_F(MemoWinTest, TheNewestTextStaysInViewUnlessTheUserScrolledAway) {
  struct Way {
    const char* name;
    UINT msg;
    WPARAM wParam;
  };
  const Way ways[] = {
      {"the scroll bar", WM_VSCROLL, SB_PAGEUP},
      {"the wheel", WM_MOUSEWHEEL, MAKEWPARAM(0, 10 * WHEEL_DELTA)},
      {"Page Up", WM_KEYDOWN, VK_PRIOR},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    memo->Clear();
    memo->SetScrollback(256 * 1024, 192 * 1024);
    Feed(NumberedLines(160 * 1024), 2048);
    ASSERT_TRUE(LastRowVisible());
    // The user scrolls away and selects text in view.
    ::SendMessageA(window, way.msg, way.wParam, 0);
    ASSERT_FALSE(LastRowVisible());
    const std::size_t at = RowStart(FirstVisibleRow() + 1);
    ::SendMessageA(window, EM_SETSEL, at, at + 6);
    const std::string seen = Shown().substr(RowStart(FirstVisibleRow()), 200);
    const std::string selected = Shown().substr(at, 6);
    // Text arrives, in turns and at once, and the model cuts its oldest
    // part: what the user sees and has selected stays.
    Feed(NumberedLines(64 * 1024), 2048);
    Feed(NumberedLines(64 * 1024), 2048, true);
    ASSERT_LT(memo->Text().size(), 288u * 1024) << "no cut was made";
    ASSERT_TRUE(Shown() == memo->Text());
    EXPECT_EQ(Shown().substr(RowStart(FirstVisibleRow()), 200), seen);
    const auto [from, to] = Selection();
    EXPECT_EQ(from, RowStart(FirstVisibleRow() + 1));
    EXPECT_EQ(Shown().substr(from, to - from), selected);
    EXPECT_FALSE(LastRowVisible());
    // Back at the end, it follows the newest text again.
    ::SendMessageA(window, WM_VSCROLL, SB_BOTTOM, 0);
    EXPECT_TRUE(LastRowVisible());
    Feed(NumberedLines(64 * 1024), 2048);
    EXPECT_TRUE(LastRowVisible()) << "the newest text is out of view";
  }
}

TEST_F(MemoWinTest, TextSetByTheModelReplacesWhatWaitedAndTheControlFollowsIt) {
  memo->AppendText("not shown yet");
  memo->Clear();
  memo->AppendText("ab");
  memo->AppendText("cd");
  backend.FlushMemos();
  EXPECT_EQ(Shown(), "abcd");
  // Without a flush by hand: the main loop shows it in its next turn.
  memo->AppendText("ef\r\n");
  zvtest::ServeUntil([&] { return Shown() == "abcdef\r\n"; }, std::chrono::seconds(20));
  EXPECT_EQ(Shown(), "abcdef\r\n");
  memo->SetText("whole\r\ntext");
  EXPECT_EQ(Shown(), "whole\r\ntext");
  EXPECT_EQ(memo->Text(), "whole\r\ntext");
  // A large text set as a whole is shown in turns, from its start.
  const std::string large = NumberedLines(kMiB);
  memo->SetText(large);
  zvtest::ServeUntil([&] { return Shown().size() == large.size(); }, std::chrono::seconds(120));
  EXPECT_TRUE(Shown() == large);
  EXPECT_TRUE(LastRowVisible());
}

}  // namespace
