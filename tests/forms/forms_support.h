// Helpers for the control model tests: a view that records what it is
// told, and a fixture that shows boxes through the headless backend.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls.h"
#include "forms.h"
#include "headless.h"

using namespace zyvarn;

// `size` bytes of `unit` repeated.
inline std::string Repeated(const std::string& unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

class RecordingView : public IControlView {
 public:
  void Changed(TControlChange what) override { changes.push_back(what); }
  void TextAppended(std::string_view added) override { appended.emplace_back(added); }
  void TextCutting(std::size_t bytes) override { cut += bytes; }
  int Count(TControlChange what) const {
    int n = 0;
    for (auto c : changes) n += c == what;
    return n;
  }
  std::vector<TControlChange> changes;
  std::vector<std::string> appended;
  std::size_t cut = 0;  // bytes the memo cut from its start
};

class HeadlessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Application->Initialize();
    Application->SetTitle("Terminal");
    SetViewBackend(&backend);
  }
  void TearDown() override { SetViewBackend(nullptr); }
  THeadlessBackend backend;
};
