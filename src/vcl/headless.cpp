// The headless view backend: keeps the forms shown and every message box (headless.h).
#include "headless.h"

namespace zyvarn {

void THeadlessBackend::CreateViews(TCustomForm& Form) { FormsShown.push_back(&Form); }

int THeadlessBackend::ShowMessageBox(const TMessageBox& Box) {
  Boxes.push_back(Box);
  return OnBox ? OnBox(Box) : mrOk;
}

THeadlessBackend& DefaultHeadlessBackend() {
  static THeadlessBackend backend;
  return backend;
}

}  // namespace zyvarn
