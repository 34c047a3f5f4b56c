// Test support for the script layer: the engine is initialised once on the main thread
// and every interpreter runs on a thread of its own, as jobs do.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "script/interpreter.h"

namespace ombrix::testing {

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { script::InitEngine(); }
  void TearDown() override { script::ShutdownEngine(); }
};

// Runs `body` on a fresh thread and waits for it.
template <class F>
void OnJobThread(F&& body) {
  std::thread t(std::forward<F>(body));
  t.join();
}

}  // namespace ombrix::testing
