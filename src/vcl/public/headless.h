// The headless view backend: draws nothing, keeps every message box.
//
// Tests drive forms through the model's User... entry points and read the
// state back from the model; this backend makes no views (the model works
// without them) and records each box it is asked to show instead of
// showing it, answering with OnBox's result (OK when unset).
//
// Thread safety: main thread only.
#pragma once

#include <functional>
#include <vector>

#include "forms.h"

namespace zyvarn {

class THeadlessBackend : public IViewBackend {
 public:
  void CreateViews(TCustomForm& Form) override;
  int ShowMessageBox(const TMessageBox& Box) override;

  // Every box shown, oldest first.
  std::vector<TMessageBox> Boxes;
  // Called for each box; its result is the button chosen.
  std::function<int(const TMessageBox&)> OnBox;
  // Forms whose views were asked for.
  std::vector<TCustomForm*> FormsShown;
};

// The backend used when the program chose none.
THeadlessBackend& DefaultHeadlessBackend();

}  // namespace zyvarn
