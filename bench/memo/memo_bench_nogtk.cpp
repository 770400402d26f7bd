// A build without a window toolkit: the model's part only.
#include "memo_bench.h"

const std::vector<MemoView>& MemoViews() {
  static const std::vector<MemoView> none;
  return none;
}

const std::vector<FloodView>& FloodViews() {
  static const std::vector<FloodView> none;
  return none;
}
