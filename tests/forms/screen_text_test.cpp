// Bytes to screen text: nothing dropped, split sequences joined, Cyrillic
// messages shown as Cyrillic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_text.h"

using namespace zyvarn;

namespace {

TEST(ScreenText, ShowsEveryByteOfTextThatIsNotUtf8) {
  struct Case {
    const char* what;
    std::string bytes, shown;
  } cases[] = {
      {"ascii", "AT\r\n", "AT\r\n"},
      {"utf-8", "\xD0\x9F\xE2\x82\xAC", "\xD0\x9F\xE2\x82\xAC"},
      {"latin-1 byte", "caf\xE9", "caf\xC3\xA9"},
      {"windows-1252 byte", "\x80", "\xE2\x82\xAC"},
      {"undefined in 1252", "\x81", "\xEF\xBF\xBD"},
      {"broken sequence",
       "\xE2\x82"
       "A",
       "\xC3\xA2\xE2\x80\x9A"
       "A"},
      {"overlong", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
      {"unfinished at the end", "ok\xF0\x9F", "ok\xC3\xB0\xC5\xB8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BytesToUtf8(c.bytes), c.shown);
    // The characters shown, counted without making them (the memo counts
    // what a cut of its oldest bytes takes from the screen).
    std::size_t chars = 0;
    for (char ch : c.shown) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    EXPECT_EQ(ScreenCharCount(c.bytes), chars);
  }
}

TEST(ScreenText, AStreamJoinsASequenceSplitBetweenChunks) {
  const std::string euro = "\xE2\x82\xAC";
  for (std::size_t cut = 0; cut <= euro.size(); ++cut) {
    TUtf8StreamDecoder d;
    std::string shown = d.Decode("x" + euro.substr(0, cut));
    if (cut > 0 && cut < 3) {
      EXPECT_EQ(d.Pending(), euro.substr(0, cut));
      EXPECT_FALSE(d.PendingShown().empty());
    }
    shown += d.Decode(euro.substr(cut) + "y");
    EXPECT_EQ(shown, "x" + euro + "y") << cut;
    EXPECT_TRUE(d.Pending().empty());
  }
  // One byte at a time, and a sequence that breaks after being held back.
  TUtf8StreamDecoder d;
  std::string shown;
  for (char c : std::string("\xF0\x9F\x98\x80"
                            "\xE2\x82"
                            "Z"))
    shown += d.Decode(std::string(1, c));
  EXPECT_EQ(shown,
            "\xF0\x9F\x98\x80"
            "\xC3\xA2\xE2\x80\x9A"
            "Z");
}

TEST(ScreenText, MessagesInWindows1251AreShownAsCyrillic) {
  // "Порт занят другой программой." as the component stores it.
  const std::string cp1251 =
      "\xCF\xEE\xF0\xF2 \xE7\xE0\xED\xFF\xF2 \xE4\xF0\xF3\xE3\xEE\xE9 "
      "\xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xEE\xE9.";
  EXPECT_EQ(MessageToUtf8(cp1251), "Порт занят другой программой.");
  EXPECT_EQ(Cp1251ToUtf8("\xA8\xB8\xB9"), "Ёё№");
  EXPECT_EQ(MessageToUtf8("Cannot focus a disabled or invisible window."),
            "Cannot focus a disabled or invisible window.");
  EXPECT_EQ(MessageToUtf8("Ünïcode"), "Ünïcode");
}

}  // namespace
