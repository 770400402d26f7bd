#include "application.h"

#include <cstdio>
#include <exception>
#include <typeinfo>

TApplication& ApplicationObject() {
  // Never destroyed: threads and windows may still use the runtime while
  // static objects are being torn down at exit.
  static TApplication* const app = new TApplication();
  return *app;
}

void TApplication::HandleException(TObject*) {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const Exception& e) {
    ShowException(e);
  } catch (const std::exception& e) {
    ShowException(Exception(e.what()));
  } catch (...) {
    ShowException(Exception("Unknown exception"));
  }
}

void TApplication::ShowException(const Exception& E) {
  if (showException_) {
    showException_(E);
    return;
  }
  std::fwrite(E.Message().data(), 1, E.Message().size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void TApplication::DestroyComponents() {
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
}
