// The program's resources: the lamp bitmaps exactly as their pixel table
// gives them, the icon with its two pictures, the form description.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "graphics.h"
#include "main_resources.h"

using namespace zyvarn;

namespace {

// The lamp's shape, top row first: C corner, O outline, W highlight, F fill.
const char* const kShape[10] = {
    "COOOOOOOOOOOOOOC", "OOWWWWFFFFFFFFOO", "OWWFFFFFFFFFFFFO", "OWWFFFFFFFFFFFFO",
    "OWFFFFFFFFFFFFFO", "OWFFFFFFFFFFFFFO", "OFFFFFFFFFFFFFFO", "OFFFFFFFFFFFFFFO",
    "OOFFFFFFFFFFFFOO", "COOOOOOOOOOOOOOC",
};

const std::uint32_t kStandardPalette[16] = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};

TEST(Resources, LampBitmapsFollowTheirPixelTable) {
  RegisterMainResources();
  struct Case {
    const char* name;
    std::map<char, int> colours;  // palette entries
  } cases[] = {
      {"ON", {{'C', 3}, {'O', 2}, {'F', 10}, {'W', 15}}},
      {"OFF", {{'C', 3}, {'O', 8}, {'F', 7}, {'W', 15}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBitmap bmp;
    ASSERT_TRUE(bmp.LoadFromResourceName(c.name));
    ASSERT_EQ(bmp.Width(), 16);
    ASSERT_EQ(bmp.Height(), 10);
    EXPECT_EQ(bmp.BitsPerPixel(), 4);
    ASSERT_EQ(bmp.Palette().size(), 16u);
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(bmp.Palette()[static_cast<std::size_t>(i)], kStandardPalette[i]) << i;
    int olive = 0;
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 16; ++x) {
        const int index = bmp.Indices()[static_cast<std::size_t>(y * 16 + x)];
        EXPECT_EQ(index, c.colours.at(kShape[y][x])) << x << "," << y;
        olive += index == 3;
      }
    EXPECT_EQ(olive, 4);  // only the corners
    EXPECT_EQ(bmp.TransparentColor(), 0x808000u);
  }
}

TEST(Resources, NamesAreFoundWithoutRegardToCase) {
  RegisterMainResources();
  for (const char* name : {"On", "on", "oFF", "Off"}) {
    TBitmap bmp;
    EXPECT_TRUE(bmp.LoadFromResourceName(name)) << name;
  }
  EXPECT_TRUE(FindProgramResource(TResourceType::RCData, "TMainForm").has_value());
}

TEST(Resources, TheIconHoldsA16And32PixelPictureIn16Colours) {
  RegisterMainResources();
  auto ico = FindProgramResource(TResourceType::GroupIcon, "MAINICON");
  ASSERT_TRUE(ico.has_value());
  const auto& b = *ico;
  ASSERT_GE(b.size(), 6u);
  ASSERT_EQ(b[2] | b[3] << 8, 1);  // an icon
  const int count = b[4] | b[5] << 8;
  // The .ico file itself (16-byte entries, compiled-in tables) or, on
  // Windows, the module's group directory (14-byte entries, each naming an
  // icon resource).
  const std::size_t entry = b.size() == 6 + 14 * static_cast<std::size_t>(count) ? 14 : 16;
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const std::size_t e = 6 + entry * static_cast<std::size_t>(i);
    ASSERT_GE(b.size(), e + entry);
    EXPECT_EQ(b[e], b[e + 1]);               // square
    EXPECT_EQ(b[e + 2], 16);                 // 16 colours
    EXPECT_EQ(b[e + 6] | b[e + 7] << 8, 4);  // 4 bits per pixel
    sizes.push_back(b[e]);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32}));
}

}  // namespace
