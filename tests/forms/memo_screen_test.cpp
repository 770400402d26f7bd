// The memo's screen rules, headless: where the scrollback is cut, the
// pieces a view hands its control and their pace, a user's edit, and a
// control that follows the model through every shape of received text.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "controls.h"
#include "forms_support.h"
#include "memo_screen.h"

using namespace zyvarn;

namespace {

TEST(ScrollbackCut, FallsAtALineStartOrKeepsTheNewestPartOfALongLine) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t most, keep;
    std::size_t rowStart;  // what the view says (0: it says nothing)
    std::size_t expected;
  };
  const std::string lines = Repeated("0123456789\n", 1210);  // LF at 10, 21, ...
  const Row rows[] = {
      {"within the bound", lines, 1210, 1000, 0, 0},
      {"LF lines: after the first LF past the cut point", lines, 1000, 1000, 0, 220},
      {"CR only", Repeated("0123456789\r", 1210), 1000, 1000, 0, 220},
      {"CR LF: never between the CR and the LF", Repeated("012345678\r\n", 1210), 1000, 1000, 0,
       220},
      {"a cut point right at a line start", lines, 1000, 1089, 0, 121},
      {"a line start where the view starts no row: its next row start",
       Repeated("0123456789\r", 1210), 1000, 1000, 250, 250},
      {"a line longer than a quarter of what stays: its newest part", Repeated("x", 1210), 1000,
       1000, 0, 210},
      {"... from where the view starts a row", Repeated("x", 1210), 1000, 1000, 250, 250},
      {"... but not from a row start too far on", Repeated("x", 1210), 1000, 1000, 600, 210},
      {"... and never inside a character", Repeated("\xC3\xA9", 220) + Repeated("b", 990), 1000,
       1000, 0, 221},
      {"a line end too far on is not taken", Repeated("x", 1000) + "\n" + Repeated("y", 210), 1000,
       1000, 0, 211},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::function<std::size_t(std::size_t)> hint;
    if (row.rowStart) hint = [&](std::size_t at) { return std::max(at, row.rowStart); };
    EXPECT_EQ(ScrollbackCut(row.text, row.most, row.keep, hint), row.expected);
  }
}

TEST(MemoPieces, APieceEndsAtALineEndInItsSecondHalf) {
  TForm form(nullptr);
  auto* memo = new TMemo(&form);
  struct Row {
    const char* name;
    std::string text;
    std::size_t most, expected;
  };
  const Row rows[] = {
      {"all that waits", "abc\ndef", 0, 7},
      {"all that waits fits", "abc\ndef", 100, 7},
      {"after the last LF in the second half", "0123\n5678\nabcdefgh", 16, 10},
      {"no line end in the second half", "01\n3456789abcdefgh", 16, 16},
      {"after a lone CR", "0123456789\rabcdefgh", 16, 11},
      {"not between CR and LF", "0123456789ab\r\ncdefgh", 13, 13},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    memo->SetText(row.text);
    TMemoScreen screen(*memo);
    EXPECT_EQ(screen.NextPiece(row.most).size(), row.expected);
  }
}

// A control that holds what a memo view hands it, as the views do: pieces
// read from the model by offset, the model's cuts taken off its start.
class ScreenView : public IControlView {
 public:
  explicit ScreenView(TMemo& memo) : memo_(memo), screen_(memo) {}
  void Changed(TControlChange what) override {
    if (what != TControlChange::Text) return;
    screen_.Replaced();
    control.clear();
  }
  void TextAppended(std::string_view) override {}
  void TextCutting(std::size_t bytes) override {
    const std::size_t gone = screen_.Cutting(bytes);
    EXPECT_TRUE(memo_.Text().compare(0, gone, control, 0, gone) == 0);
    control.erase(0, gone);
    if (gone < bytes) control.clear();
    cuts.push_back(bytes);
  }
  // Hands the control pieces of at most `most` bytes until nothing waits.
  void Flush(std::size_t most) {
    while (screen_.Waiting() > 0) {
      const std::string_view piece = screen_.NextPiece(most);
      control.append(piece);
      screen_.Took(piece.size());
    }
  }
  void UserEdited(const std::string& now) { memo_.UserSetText(screen_.TextAfterUserEdit(now)); }
  TMemoScreen& Screen() { return screen_; }

  std::string control;
  std::vector<std::size_t> cuts;

 private:
  TMemo& memo_;
  TMemoScreen screen_;
};

class MemoScreenTest : public HeadlessFixture {
 protected:
  void SetUp() override {
    HeadlessFixture::SetUp();
    form = std::make_unique<TForm>(nullptr);
    memo = new TMemo(form.get());
    auto v = std::make_unique<ScreenView>(*memo);
    view = v.get();
    memo->SetView(std::move(v));
  }
  std::unique_ptr<TForm> form;
  TMemo* memo = nullptr;
  ScreenView* view = nullptr;
};

TEST_F(MemoScreenTest, TheControlHoldsTheModelsScrollbackWhateverTheShape) {
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  struct Row {
    const char* name;
    std::string stream;
    std::size_t chunk;
    bool lines;  // the cuts fall at line starts
  };
  const std::size_t mib = 1u << 20;
  const Row rows[] = {
      {"no line break", Repeated("the quick brown fox ", 4 * mib), 1024, false},
      {"lines of 100,000 characters", Repeated(Repeated("y", 100000) + "\r\n", 4 * mib), 4096,
       true},
      {"CR only", Repeated("line of text\r", 4 * mib), 1000, true},
      {"LF only", Repeated("line of text\n", 4 * mib), 777, true},
      {"CR LF", Repeated("line of text\r\n", 4 * mib), 4096, true},
      {"every byte value", Repeated(bytes, 4 * mib), 1000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    memo->Clear();
    view->cuts.clear();
    std::size_t fed = 0;
    for (std::size_t at = 0; at < row.stream.size(); at += row.chunk) {
      memo->AppendText(std::string_view(row.stream).substr(at, row.chunk));
      fed = std::min(row.stream.size(), at + row.chunk);
      // The view's turns come now and then, not after every chunk.
      if ((at / row.chunk) % 7 == 0) view->Flush(4096);
      ASSERT_LE(memo->Text().size(), memo->ScrollbackMost());
    }
    view->Flush(4096);
    const std::string& text = memo->Text();
    EXPECT_TRUE(view->control == text) << "the control differs from the model";
    // The model holds the newest part of what arrived, no less than most
    // of what it keeps, and from a line start where there are line ends.
    EXPECT_TRUE(row.stream.compare(fed - text.size(), text.size(), text) == 0);
    EXPECT_GE(text.size(), memo->ScrollbackKeep() * 3 / 4);
    EXPECT_FALSE(view->cuts.empty());
    if (row.lines) {
      EXPECT_TRUE(IsLineStart(row.stream, fed - text.size()));
    }
  }
}

TEST_F(MemoScreenTest, AMebibyteStaysWholeAndACutBeyondWhatTheControlHoldsEmptiesIt) {
  const std::string mib = Repeated("0123456789abcdef ", 1u << 20);
  for (std::size_t at = 0; at < mib.size(); at += 1024)
    memo->AppendText(std::string_view(mib).substr(at, 1024));
  view->Flush(4096);
  EXPECT_TRUE(memo->Text() == mib);
  EXPECT_TRUE(view->cuts.empty());
  // More than the scrollback arrives before the view's next turn.
  const std::string burst = Repeated("burst line\r\n", 2u << 20);
  for (std::size_t at = 0; at < burst.size(); at += 4096)
    memo->AppendText(std::string_view(burst).substr(at, 4096));
  view->Flush(4096);
  EXPECT_TRUE(view->control == memo->Text());
  EXPECT_TRUE(burst.compare(burst.size() - memo->Text().size(), std::string::npos, memo->Text()) ==
              0);
}

TEST_F(MemoScreenTest, AUserEditGivesTheModelTheControlsTextAndWhatStillWaited) {
  memo->AppendText("first line\r\n");
  view->Flush(0);
  memo->AppendText("waiting");
  // The user typed at the start of what the control holds.
  view->control.insert(0, "> ");
  view->UserEdited(view->control);
  EXPECT_EQ(memo->Text(), "> first line\r\nwaiting");
  view->Flush(0);
  EXPECT_EQ(view->control, memo->Text());
  // Following the end is the user's to give up and take back.
  EXPECT_TRUE(view->Screen().Following());
  view->Screen().UserScrolled(false);
  EXPECT_FALSE(view->Screen().Following());
  view->Screen().UserScrolled(true);
  EXPECT_TRUE(view->Screen().Following());
}

TEST(PiecePacing, PiecesGrowWhileQuickAndShrinkWhileSlowWithinTheirBounds) {
  TPiecePacing pacing;
  const std::size_t first = pacing.PieceBytes();
  // Pieces that take a tenth of the budget grow, by at most twice a step.
  pacing.PieceTook(pacing.PieceBytes(), TPiecePacing::kBudget / 10);
  EXPECT_EQ(pacing.PieceBytes(), 2 * first);
  for (int i = 0; i < 20; ++i) pacing.PieceTook(pacing.PieceBytes(), TPiecePacing::kBudget / 10);
  EXPECT_EQ(pacing.PieceBytes(), TPiecePacing::kMost);
  // Pieces ten times over the budget shrink to the least.
  for (int i = 0; i < 20; ++i) pacing.PieceTook(pacing.PieceBytes(), TPiecePacing::kBudget * 10);
  EXPECT_EQ(pacing.PieceBytes(), TPiecePacing::kLeast);
  // A slow paint lengthens the turn, up to its most.
  EXPECT_EQ(pacing.TurnBudget(), TPiecePacing::kBudget);
  for (int i = 0; i < 30; ++i) pacing.Painted(0.020);
  EXPECT_NEAR(pacing.TurnBudget(), 0.020, 0.001);
  for (int i = 0; i < 30; ++i) pacing.Painted(0.5);
  EXPECT_EQ(pacing.TurnBudget(), TPiecePacing::kBudgetMost);
}

TEST(PiecePacing, APieceIsNotMadeSmallerThanWhatAChangeCostsItself) {
  // Every change costs 6 ms of its own and 1 µs a byte: halving a piece
  // would save little, so the pieces stay where their text costs at least
  // the change's own part. (Pieces cut short by line ends, between the
  // full ones, show what a byte costs.)
  TPiecePacing pacing;
  auto cost = [](std::size_t bytes) { return 0.006 + 1e-6 * static_cast<double>(bytes); };
  for (int i = 0; i < 40; ++i) {
    const std::size_t shortPiece = pacing.PieceBytes() / 3;
    pacing.PieceTook(shortPiece, cost(shortPiece));
    pacing.PieceTook(pacing.PieceBytes(), cost(pacing.PieceBytes()));
  }
  EXPECT_GE(pacing.PieceBytes(), 4000u);
}

}  // namespace
