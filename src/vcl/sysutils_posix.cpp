// Text comparison on posix: the locale's collation of the case-folded texts.
#include <cctype>
#include <cstring>

#include <zyvarn/vcl/sysutils.h>

namespace zyvarn {

namespace {
std::string Fold(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

int AnsiCompareText(const std::string& a, const std::string& b) {
  // strcoll stops at a byte 0; compare the folded texts piece by piece so
  // that embedded zeros still order the strings.
  const std::string fa = Fold(a), fb = Fold(b);
  std::size_t ia = 0, ib = 0;
  for (;;) {
    int r = std::strcoll(fa.c_str() + ia, fb.c_str() + ib);
    if (r != 0) return r;
    ia += std::strlen(fa.c_str() + ia) + 1;
    ib += std::strlen(fb.c_str() + ib) + 1;
    const bool endA = ia > fa.size(), endB = ib > fb.size();
    if (endA || endB) return endA == endB ? 0 : (endA ? -1 : 1);
  }
}

}  // namespace zyvarn
