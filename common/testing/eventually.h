// Test helper: polls a condition until it holds or a generous bound passes.
// The bound only keeps a broken test from hanging; it never decides a verdict
// on its own.
#pragma once

#include <chrono>
#include <thread>

namespace common::testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace common::testing
