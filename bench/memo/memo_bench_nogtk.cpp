#include "memo_bench.h"

bool RunGtk(std::size_t, MemoRun&) { return false; }
