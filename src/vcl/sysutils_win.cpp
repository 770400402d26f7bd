// Text comparison on Windows: the system's own collation, as the platform's
// string lists sort.
#include <zyvarn/vcl/sysutils.h>

#include <climits>

#include <zyvarn/platform/wintypes.h>

namespace zyvarn {

int AnsiCompareText(const std::string& a, const std::string& b) {
  // Explicit lengths, so a byte 0 inside a text takes part in the order
  // instead of ending it.
  const int la = a.size() > INT_MAX ? INT_MAX : static_cast<int>(a.size());
  const int lb = b.size() > INT_MAX ? INT_MAX : static_cast<int>(b.size());
  const int r = ::CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.data(), la, b.data(), lb);
  // 0 only for invalid arguments, which these are not; CSTR_EQUAL is 2.
  return r == 0 ? 0 : r - CSTR_EQUAL;
}

}  // namespace zyvarn
