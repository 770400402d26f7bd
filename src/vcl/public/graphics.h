// Colours, fonts, bitmaps and the program's own resources.
//
// Principles of operation
//   - TColor is either an RGB value (0x00BBGGRR) or a system colour
//     (clBtnFace, clWindow...), which only a view can turn into pixels: the
//     model keeps the name, the view asks its toolkit.
//   - TFont holds a face name and a height in pixels (negative: the height
//     of the characters, as the stored description gives it; positive: the
//     height of the whole cell). Views map it to their own font.
//   - TBitmap holds decoded pixels (32-bit 0x00RRGGBB, top row first) of a
//     device-independent bitmap, plus the transparent colour rule of the
//     lamps: with TransparentMode tmAuto, the colour of the bottom-left
//     pixel is drawn as transparent.
//   - Resources are named blobs of the program's own module, found without
//     regard to case. On Windows they are the module's real resources
//     (FindResourceA, graphics_win.cpp); elsewhere they are tables compiled
//     into the program and registered at start (graphics_posix.cpp).
//
// Thread safety: main thread only, like the controls that use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zyvarn/vcl/classes.h>

namespace zyvarn {

// --- Colours -------------------------------------------------------------------

using TColor = std::int32_t;

// System colours carry the high byte 0xFF and the Win32 COLOR_ index.
inline constexpr TColor clSystemColor = static_cast<TColor>(0xFF000000u);
inline constexpr TColor clWindow = clSystemColor | 5;      // COLOR_WINDOW
inline constexpr TColor clWindowText = clSystemColor | 8;  // COLOR_WINDOWTEXT
inline constexpr TColor clBtnFace = clSystemColor | 15;    // COLOR_BTNFACE
inline constexpr TColor clBtnText = clSystemColor | 18;    // COLOR_BTNTEXT
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;

constexpr bool IsSystemColor(TColor c) {
  return (static_cast<std::uint32_t>(c) & 0xFF000000u) == 0xFF000000u;
}
constexpr int SystemColorIndex(TColor c) { return static_cast<int>(c & 0xFF); }
// RGB parts of a non-system colour.
constexpr int ColorRed(TColor c) { return c & 0xFF; }
constexpr int ColorGreen(TColor c) { return (c >> 8) & 0xFF; }
constexpr int ColorBlue(TColor c) { return (c >> 16) & 0xFF; }
constexpr TColor RGBColor(int r, int g, int b) { return r | (g << 8) | (b << 16); }

// The stored name of a colour ("clBtnFace"), or its number.
std::string ColorToString(TColor c);
// Raises EReadError for a name that is not a colour.
TColor StringToColor(const std::string& s);
// A stored colour property: a colour name or an integer.
TPropInfo ColorProp(std::string name, std::function<TColor()> get, std::function<void(TColor)> set);

// --- Fonts ---------------------------------------------------------------------

class TFont : public TPersistent {
 public:
  const char* ClassName() const override { return "TFont"; }
  const std::string& Name() const { return name_; }
  void SetName(const std::string& Value);
  // Pixels; negative = character height without internal leading.
  int Height() const { return height_; }
  void SetHeight(int Value);

  void Assign(TPersistent* Source) override;
  void GetProperties(std::vector<TPropInfo>& props) override;

  // Runs after every change (the owning control tells its view).
  std::function<void()> OnChange;
  // Whether the font is written with its control (not while it follows the
  // parent's); always when unset.
  std::function<bool()> IsStored;

 private:
  void Changed();
  std::string name_ = "MS Sans Serif";
  int height_ = -11;
};

// --- Bitmaps --------------------------------------------------------------------

enum TTransparentMode : std::uint8_t { tmAuto, tmFixed };

class TBitmap : public TPersistent {
 public:
  const char* ClassName() const override { return "TBitmap"; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ == 0 || height_ == 0; }
  // 0x00RRGGBB, top row first.
  std::uint32_t Pixel(int x, int y) const;
  const std::vector<std::uint32_t>& Pixels() const { return pixels_; }
  // Bits per pixel and palette of the bitmap as it was stored (0/empty for
  // a bitmap made in memory).
  int BitsPerPixel() const { return bitsPerPixel_; }
  const std::vector<std::uint32_t>& Palette() const { return palette_; }
  // The palette index of each pixel, top row first (paletted bitmaps only).
  const std::vector<std::uint8_t>& Indices() const { return indices_; }

  // The colour drawn as transparent when the picture is drawn transparent:
  // with tmAuto, that of the bottom-left pixel.
  TTransparentMode TransparentMode() const { return transparentMode_; }
  void SetTransparentMode(TTransparentMode m);
  std::uint32_t TransparentColor() const;
  void SetTransparentColor(std::uint32_t rgb);

  // Decodes a device-independent bitmap: a BITMAPINFOHEADER, its palette
  // and bits, optionally preceded by the 14-byte file header of a .bmp file.
  // 1, 4, 8 and 24 bits per pixel, bottom-up or top-down. Raises
  // EInvalidGraphic for anything else.
  void LoadFromDib(std::span<const std::uint8_t> bytes);
  // The bitmap resource of the program's own module, found without regard
  // to case. Like the platform's LoadBitmapA, a missing resource leaves the
  // bitmap empty and raises nothing; returns whether it was found.
  bool LoadFromResourceName(const std::string& name);
  void SetSize(int w, int h, std::uint32_t fill = 0);
  void Clear() { SetSize(0, 0); }

  void Assign(TPersistent* Source) override;
  std::function<void()> OnChange;

 private:
  void Changed();
  int width_ = 0, height_ = 0, bitsPerPixel_ = 0;
  std::vector<std::uint32_t> pixels_;
  std::vector<std::uint32_t> palette_;
  std::vector<std::uint8_t> indices_;
  TTransparentMode transparentMode_ = tmAuto;
  std::uint32_t transparentColor_ = 0;
};

// A picture: here always a bitmap (the lamps are bitmaps).
class TPicture : public TPersistent {
 public:
  TPicture();
  const char* ClassName() const override { return "TPicture"; }
  TBitmap* Bitmap() { return &bitmap_; }
  const TBitmap* Bitmap() const { return &bitmap_; }
  void Assign(TPersistent* Source) override;
  std::function<void()> OnChange;

 private:
  TBitmap bitmap_;
};

class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EInvalidGraphic"; }
};

// --- Resources of the program's own module ------------------------------------------

// Resource types, by their Win32 numbers.
enum class TResourceType : int { Icon = 3, Bitmap = 2, RCData = 10, GroupIcon = 14 };

// The bytes of a resource of the program's own module, name compared
// without regard to case; none when there is no such resource. For a
// bitmap, a DIB (with or without file header); for RCData, the raw bytes;
// for a group icon, the .ico file (posix) or the group directory (Windows).
std::optional<std::span<const std::uint8_t>> FindProgramResource(TResourceType type,
                                                                 const std::string& name);

// One entry of a compiled-in resource table (used where the system has no
// resources of its own; on Windows the tables are unused).
struct TResourceEntry {
  TResourceType type;
  const char* name;
  const std::uint8_t* data;
  std::size_t size;
};
// Adds a table; entries stay valid for the whole program. Main thread, at start.
void RegisterResourceTable(std::span<const TResourceEntry> table);

}  // namespace zyvarn
