// Bitmaps from device-independent bitmap bytes, the transparent colour,
// and resources found without regard to case.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "graphics.h"

using namespace zyvarn;

namespace {

// Builds device-independent bitmaps byte by byte in memory and checks what TBitmap decodes from
// them, then checks resource lookup and colour names. Put32 and Put16 append little-endian values,
// Dib joins a 40-byte header, palette and bits, and the bitmap tests pass the result to
// LoadFromDib, expecting either pixels or EInvalidGraphic. The resource test has to register its
// table before it looks anything up.
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A BITMAPINFOHEADER with the given size and depth, then palette and bits.
std::vector<std::uint8_t> Dib(int w, int h, int bpp, const std::vector<std::uint32_t>& palette,
                              const std::vector<std::uint8_t>& bits) {
  std::vector<std::uint8_t> b;
  Put32(b, 40);
  Put32(b, static_cast<std::uint32_t>(w));
  // A negative height marks rows stored top-down; the cast keeps its two's complement bits, so -2
  // is written as 0xFFFFFFFE.
  Put32(b, static_cast<std::uint32_t>(h));
  Put16(b, 1);
  Put16(b, static_cast<std::uint16_t>(bpp));
  Put32(b, 0);
  Put32(b, static_cast<std::uint32_t>(bits.size()));
  Put32(b, 0);
  Put32(b, 0);
  // The colour count tells the reader where the bits start: four entries put them at 40 + 4 * 4 =
  // 56.
  Put32(b, static_cast<std::uint32_t>(palette.size()));
  Put32(b, 0);
  // Entries are stored blue, green, red, zero, so 0xFF0000 becomes 00 00 FF 00.
  for (std::uint32_t rgb : palette) {
    b.push_back(static_cast<std::uint8_t>(rgb));
    b.push_back(static_cast<std::uint8_t>(rgb >> 8));
    b.push_back(static_cast<std::uint8_t>(rgb >> 16));
    b.push_back(0);
  }
  b.insert(b.end(), bits.begin(), bits.end());
  return b;
}

TEST(Bitmap, DecodesFourBitBottomUpRowsWithTheirPalette) {
  // 3 x 2: bottom row indices 1 2 3, top row 0 1 2 (rows padded to 4 bytes).
  const std::vector<std::uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  // The high nibble is the left pixel: 0x12 0x30 gives 1, 2, 3 and a spare nibble.
  const auto dib = Dib(3, 2, 4, palette, {0x12, 0x30, 0, 0, 0x01, 0x20, 0, 0});
  TBitmap bmp;
  int changes = 0;
  bmp.OnChange = [&] { ++changes; };
  bmp.LoadFromDib(dib);
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(bmp.Width(), 3);
  ASSERT_EQ(bmp.Height(), 2);
  EXPECT_EQ(bmp.BitsPerPixel(), 4);
  EXPECT_EQ(bmp.Pixel(0, 0), 0x000000u);
  EXPECT_EQ(bmp.Pixel(2, 0), 0x00FF00u);
  EXPECT_EQ(bmp.Pixel(0, 1), 0xFF0000u);
  EXPECT_EQ(bmp.Pixel(2, 1), 0x0000FFu);
  // Indices come top row first and without the padding, though the bits were stored bottom row
  // first.
  EXPECT_EQ(bmp.Indices(), (std::vector<std::uint8_t>{0, 1, 2, 1, 2, 3}));
  // The bottom-left pixel gives the transparent colour.
  EXPECT_EQ(bmp.TransparentColor(), 0xFF0000u);
  bmp.SetTransparentColor(0x123456);
  EXPECT_EQ(bmp.TransparentColor(), 0x123456u);
}

TEST(Bitmap, DecodesTopDownTwentyFourBitAndAFileHeader) {
  // 1 x 2 top-down: blue over red, each row 3 bytes + 1 pad.
  auto dib = Dib(1, -2, 24, {}, {0xFF, 0, 0, 0, 0, 0, 0xFF, 0});
  std::vector<std::uint8_t> file = {'B', 'M'};
  Put32(file, static_cast<std::uint32_t>(14 + dib.size()));
  Put32(file, 0);
  // Offset of the bits: file header plus info header, as 24-bit pixels need no palette.
  Put32(file, 14 + 40);
  file.insert(file.end(), dib.begin(), dib.end());
  TBitmap bmp;
  bmp.LoadFromDib(file);
  EXPECT_EQ(bmp.Pixel(0, 0), 0x0000FFu);
  EXPECT_EQ(bmp.Pixel(0, 1), 0xFF0000u);
  EXPECT_EQ(bmp.TransparentColor(), 0xFF0000u);
}

TEST(Bitmap, RejectsWhatItCannotDecode) {
  // The 8 x 8 case needs 4 bytes a row, 32 in all, and has one; 0xF0 asks for index 15 of a
  // two-colour palette.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"short header", std::vector<std::uint8_t>(20, 0)},
      {"16 bits", Dib(1, 1, 16, {}, {0, 0, 0, 0})},
      {"truncated bits", Dib(8, 8, 4, {0, 0}, {0})},
      {"index past the palette", Dib(1, 1, 4, {0, 0}, {0xF0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TBitmap bmp;
    EXPECT_THROW(bmp.LoadFromDib(c.bytes), EInvalidGraphic) << c.what;
    EXPECT_TRUE(bmp.Empty()) << c.what;
  }
}

TEST(Resources, AreFoundWithoutRegardToCase) {
  static const std::uint8_t on[] = {1, 2, 3};
  static const TResourceEntry table[] = {{TResourceType::RCData, "TESTBLOB", on, sizeof on}};
  RegisterResourceTable(table);
  for (const char* name : {"TESTBLOB", "TestBlob", "testblob"}) {
    auto r = FindProgramResource(TResourceType::RCData, name);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(r->size(), 3u);
  }
  // The type is part of the key, so the same name under another type finds nothing.
  EXPECT_FALSE(FindProgramResource(TResourceType::Bitmap, "TESTBLOB").has_value());
  TBitmap bmp;
  // Sized first, so that Empty() below shows the failed load cleared the bitmap.
  bmp.SetSize(2, 2);
  EXPECT_FALSE(bmp.LoadFromResourceName("NoSuchPicture"));
  EXPECT_TRUE(bmp.Empty());  // like a failed LoadBitmapA: no picture, no error
}

TEST(Colors, HaveStoredNames) {
  EXPECT_EQ(ColorToString(clBtnFace), "clBtnFace");
  EXPECT_EQ(StringToColor("clwindow"), clWindow);
  // A colour without a name is written in decimal, here 1193046.
  EXPECT_EQ(ColorToString(0x123456), std::to_string(0x123456));
  EXPECT_TRUE(IsSystemColor(clBtnFace));
  EXPECT_FALSE(IsSystemColor(clWhite));
  EXPECT_THROW(StringToColor("clNothing"), EReadError);
}

}  // namespace
