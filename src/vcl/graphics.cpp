// Colours, fonts, bitmaps and the program's own resources: what is the same on every platform.
#include "graphics.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "graphics_internal.h"
#include <zyvarn/vcl/streaming.h>

namespace zyvarn {

namespace {

struct NamedColor {
  TColor color;
  const char* name;
};
// Both lookups take the first match. Each name starts with "cl", which ColorProp relies on to tell
// a name from a number.
constexpr NamedColor kColorNames[] = {
    {clBlack, "clBlack"},           {clWhite, "clWhite"},     {clWindow, "clWindow"},
    {clWindowText, "clWindowText"}, {clBtnFace, "clBtnFace"}, {clBtnText, "clBtnText"},
};

// Compares without regard to case. The lengths are compared first, so b[i] stays inside the
// literal; the casts to unsigned char are needed because tolower is undefined for negative values.
bool SameText(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Reads four bytes, lowest first, so 28 00 00 00 gives 40. There is no bounds check: the caller
// must know that at + 3 is inside b.
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Built on the first call, so a table can be registered during static initialisation whatever
// order the source files are initialised in.
std::vector<std::span<const TResourceEntry>>& Tables() {
  static std::vector<std::span<const TResourceEntry>> tables;
  return tables;
}

}  // namespace

// --- Colours -------------------------------------------------------------------

std::string ColorToString(TColor c) {
  for (const auto& n : kColorNames)
    if (n.color == c) return n.name;
  return std::to_string(c);
}

// Accepts names only. The decimal text that ColorToString returns for an unnamed colour throws
// here, which is why ColorProp carries such colours as integers.
TColor StringToColor(const std::string& s) {
  for (const auto& n : kColorNames)
    if (SameText(s, n.name)) return n.color;
  throw EReadError("'" + s + "' is not a colour");
}

TPropInfo ColorProp(std::string name, std::function<TColor()> get,
                    std::function<void(TColor)> set) {
  TPropInfo p;
  p.name = std::move(name);
  p.get = [get](const TStreamContext&) -> std::optional<TValue> {
    TValue v;
    const TColor c = get();
    const std::string s = ColorToString(c);
    // Decimal text starts with a digit or a minus sign, so the prefix is enough to recognise a
    // name.
    if (s.rfind("cl", 0) == 0) {
      v.kind = TValue::Kind::Ident;
      v.text = s;
    } else {
      v.integer = c;
    }
    return v;
  };
  p.set = [set](const TValue& v, const TStreamContext&, bool apply) {
    TColor c = 0;
    if (v.kind == TValue::Kind::Ident) c = StringToColor(v.text);
    else if (v.kind == TValue::Kind::Integer && v.integer >= INT32_MIN && v.integer <= 0xFFFFFFFFll)
      c = static_cast<TColor>(static_cast<std::uint32_t>(v.integer));
    else ThrowValueError("a colour name or number is expected");
    // With apply false the value has been checked, and a bad one has thrown, but the setter is not
    // called.
    if (apply) set(c);
  };
  return p;
}

// --- TFont -------------------------------------------------------------------------

void TFont::Changed() {
  if (OnChange) OnChange();
}

void TFont::SetName(const std::string& Value) {
  if (Value == name_) return;
  name_ = Value;
  Changed();
}

void TFont::SetHeight(int Value) {
  if (Value == height_) return;
  height_ = Value;
  Changed();
}

void TFont::Assign(TPersistent* Source) {
  if (auto* f = dynamic_cast<TFont*>(Source)) {
    // Compares and copies the fields directly instead of calling the setters, so a change of both
    // name and height notifies once, after both are in place.
    if (f == this || (f->name_ == name_ && f->height_ == height_)) return;
    name_ = f->name_;
    height_ = f->height_;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

void TFont::GetProperties(std::vector<TPropInfo>& props) {
  // props may already hold entries from the caller; only those added from here on get the IsStored
  // wrapper.
  const std::size_t first = props.size();
  props.push_back(StringProp(
      "Name", [this] { return name_; }, [this](const std::string& v) { SetName(v); }));
  props.push_back(IntProp(
      "Height", [this] { return height_; }, [this](std::int32_t v) { SetHeight(v); }));
  for (std::size_t i = first; i < props.size(); ++i) {
    auto& p = props[i];
    // The wrapper needs its own copy of the old getter: p.get is about to be replaced, and calling
    // through it would recurse without end.
    auto get = p.get;
    p.get = [this, get](const TStreamContext& ctx) -> std::optional<TValue> {
      // Asked at each read, so IsStored may be set after the properties were collected. No value
      // is returned when it answers false.
      if (IsStored && !IsStored()) return std::nullopt;
      return get(ctx);
    };
  }
}

// --- TBitmap -----------------------------------------------------------------------

void TBitmap::Changed() {
  if (OnChange) OnChange();
}

std::uint32_t TBitmap::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                 static_cast<std::size_t>(x)];
}

void TBitmap::SetTransparentMode(TTransparentMode m) {
  if (m == transparentMode_) return;
  transparentMode_ = m;
  Changed();
}

// In the other mode the bottom left pixel decides. An empty bitmap asks for row -1, which Pixel
// answers with 0.
std::uint32_t TBitmap::TransparentColor() const {
  if (transparentMode_ == tmFixed) return transparentColor_;
  return Pixel(0, height_ - 1);
}

void TBitmap::SetTransparentColor(std::uint32_t rgb) {
  transparentColor_ = rgb & 0xFFFFFF;
  transparentMode_ = tmFixed;
  Changed();
}

// Negative sizes become 0. Palette and indices describe a loaded image, so they go with it; the
// transparency settings stay.
void TBitmap::SetSize(int w, int h, std::uint32_t fill) {
  width_ = std::max(w, 0);
  height_ = std::max(h, 0);
  bitsPerPixel_ = 0;
  palette_.clear();
  indices_.clear();
  pixels_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), fill);
  Changed();
}

void TBitmap::Assign(TPersistent* Source) {
  if (auto* b = dynamic_cast<TBitmap*>(Source)) {
    if (b == this) return;
    width_ = b->width_;
    height_ = b->height_;
    bitsPerPixel_ = b->bitsPerPixel_;
    pixels_ = b->pixels_;
    palette_ = b->palette_;
    indices_ = b->indices_;
    // Transparency is copied with the image, but OnChange is not: the target keeps its own
    // listener.
    transparentMode_ = b->transparentMode_;
    transparentColor_ = b->transparentColor_;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

// Everything is decoded into locals and checked first, so data that throws leaves the old image
// untouched and notifies nobody.
void TBitmap::LoadFromDib(std::span<const std::uint8_t> b) {
  auto bad = [](const std::string& why) -> void {
    throw EInvalidGraphic("Bitmap image is not valid: " + why);
  };
  std::size_t base = 0;
  std::size_t bitsAt = 0;
  bool haveFileHeader = false;
  // The 14-byte file header is optional. With it, the pixel offset is read from byte 10; without
  // it, the pixels follow the palette directly.
  if (b.size() >= 14 && b[0] == 'B' && b[1] == 'M') {
    haveFileHeader = true;
    bitsAt = Le32(b, 10);
    base = 14;
  }
  if (b.size() < base + 40) bad("too short");
  const std::uint32_t hdrSize = Le32(b, base);
  if (hdrSize < 40 || b.size() < base + hdrSize) bad("unknown header");
  const std::int32_t w = static_cast<std::int32_t>(Le32(b, base + 4));
  const std::int32_t hRaw = static_cast<std::int32_t>(Le32(b, base + 8));
  const int bpp = Le16(b, base + 14);
  const std::uint32_t compression = Le32(b, base + 16);
  std::uint32_t colorsUsed = Le32(b, base + 32);
  // These limits also keep the later size products small and make negating hRaw safe.
  if (w <= 0 || hRaw == 0 || w > 16384 || hRaw > 16384 || hRaw < -16384) bad("bad size");
  if (compression != 0) bad("compressed bitmaps are not supported");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) bad("unsupported bit depth");
  const bool bottomUp = hRaw > 0;
  const int h = bottomUp ? hRaw : -hRaw;
  std::vector<std::uint32_t> palette;
  const std::size_t palAt = base + hdrSize;
  if (bpp <= 8) {
    // Zero or too large a count means a full palette, 16 entries at 4 bits.
    if (colorsUsed == 0 || colorsUsed > (1u << bpp)) colorsUsed = 1u << bpp;
    if (b.size() < palAt + colorsUsed * 4) bad("palette truncated");
    for (std::uint32_t i = 0; i < colorsUsed; ++i) {
      const std::size_t at = palAt + i * 4;
      // Entries are stored blue, green, red and a fourth byte that is ignored; the result is
      // 0xRRGGBB.
      palette.push_back(static_cast<std::uint32_t>(b[at + 2]) << 16 |
                        static_cast<std::uint32_t>(b[at + 1]) << 8 | b[at]);
    }
  }
  if (!haveFileHeader) bitsAt = palAt + palette.size() * 4;
  // Rows are padded to whole 4-byte units: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4
  // units, so 16 bytes.
  const std::size_t stride =
      ((static_cast<std::size_t>(w) * static_cast<std::size_t>(bpp) + 31) / 32) * 4;
  // The offset is compared first so that the subtraction cannot wrap.
  if (bitsAt > b.size() || b.size() - bitsAt < stride * static_cast<std::size_t>(h))
    bad("pixel data truncated");

  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::vector<std::uint8_t> indices;
  if (bpp <= 8) indices.resize(pixels.size());
  for (int row = 0; row < h; ++row) {
    // A positive height means the bottom row is stored first, while pixels_ has the top row first.
    const int y = bottomUp ? h - 1 - row : row;
    const std::size_t rowAt = bitsAt + stride * static_cast<std::size_t>(row);
    for (int x = 0; x < w; ++x) {
      std::uint32_t rgb = 0;
      const std::size_t out =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      if (bpp == 24) {
        const std::size_t at = rowAt + static_cast<std::size_t>(x) * 3;
        rgb = static_cast<std::uint32_t>(b[at + 2]) << 16 |
              static_cast<std::uint32_t>(b[at + 1]) << 8 | b[at];
      } else {
        const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(bpp);
        const std::uint8_t byte = b[rowAt + bit / 8];
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 2 starts at bit 8 and shifts
        // by 4; x = 3 starts at bit 12 and shifts by 0, both in byte 1.
        const int shift = 8 - bpp - static_cast<int>(bit % 8);
        const std::uint8_t index = static_cast<std::uint8_t>((byte >> shift) & ((1 << bpp) - 1));
        // The palette may hold fewer colours than the bit depth can address.
        if (index >= palette.size()) bad("palette index out of range");
        indices[out] = index;
        rgb = palette[index];
      }
      pixels[out] = rgb;
    }
  }
  width_ = w;
  height_ = h;
  bitsPerPixel_ = bpp;
  pixels_ = std::move(pixels);
  palette_ = std::move(palette);
  indices_ = std::move(indices);
  Changed();
}

// A missing resource clears the bitmap and returns false; one that is found but malformed throws
// from LoadFromDib and keeps the old image.
bool TBitmap::LoadFromResourceName(const std::string& name) {
  auto res = FindProgramResource(TResourceType::Bitmap, name);
  if (!res) {
    Clear();
    return false;
  }
  LoadFromDib(*res);
  return true;
}

// --- TPicture ----------------------------------------------------------------------

TPicture::TPicture() {
  // Looks at the picture's OnChange at call time, so it may be set later. Replacing the bitmap's
  // own handler would cut the picture off from its changes.
  bitmap_.OnChange = [this] {
    if (OnChange) OnChange();
  };
}

// Notification comes through the bitmap's handler, so nothing is called here; assigning a picture
// to itself ends in TBitmap::Assign without one.
void TPicture::Assign(TPersistent* Source) {
  if (auto* p = dynamic_cast<TPicture*>(Source)) {
    bitmap_.Assign(&p->bitmap_);
    return;
  }
  if (auto* b = dynamic_cast<TBitmap*>(Source)) {
    bitmap_.Assign(b);
    return;
  }
  TPersistent::Assign(Source);
}

// --- Compiled-in resource tables -------------------------------------------------------

void RegisterResourceTable(std::span<const TResourceEntry> table) {
  auto& tables = Tables();
  // A table is known by its address, so registering it twice adds nothing. Only the span is kept:
  // the entries must outlive every lookup.
  for (const auto& t : tables)
    if (t.data() == table.data()) return;
  tables.push_back(table);
}

// Tables are searched in the order of registration and the first match wins. The result points at
// the entry's own bytes, not a copy.
std::optional<std::span<const std::uint8_t>> FindRegisteredResource(TResourceType type,
                                                                    const std::string& name) {
  for (const auto& table : Tables())
    for (const auto& e : table)
      if (e.type == type && SameText(name, e.name))
        return std::span<const std::uint8_t>(e.data, e.size);
  return std::nullopt;
}

}  // namespace zyvarn
