// The class library's base exception and the platform's text comparison.
//
// Exception carries its message as bytes, unchanged: the component's
// messages are Windows-1251 text and reach the user as such; only a view
// converts them for the screen.
#pragma once

#include <exception>
#include <string>

namespace zyvarn {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// An assignment between persistent objects that cannot be made.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

// A stored form description that cannot be read.
class EReadError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EReadError"; }
};

// A component naming or ownership rule broken.
class EComponentError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EComponentError"; }
};

// An operation not allowed in the object's state (focusing a disabled
// control, for instance).
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EInvalidOperation"; }
};

// Case-insensitive comparison under the user's default locale: < 0, 0, > 0.
// Platform half: sysutils_posix.cpp (strcoll on case-folded text) and
// sysutils_win.cpp (CompareStringA, LOCALE_USER_DEFAULT, NORM_IGNORECASE).
int AnsiCompareText(const std::string& a, const std::string& b);

// A failure of the platform itself, with the system's error code.
class EOSError : public Exception {
 public:
  explicit EOSError(unsigned long code)
      : Exception("System Error.  Code: " + std::to_string(code) + "."), code_(code) {}
  unsigned long ErrorCode() const noexcept { return code_; }
  const char* ClassName() const noexcept override { return "EOSError"; }

 private:
  unsigned long code_;
};

}  // namespace zyvarn
