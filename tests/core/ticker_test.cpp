/*
 * Runs callbacks on a shared Ticker and watches them through atomics, since they execute while the
 * test thread waits. Every takes a first delay and a callback whose result sets the next delay, or
 * ends the repetition when it is nullopt. Resetting a handle must wait for a running call and
 * prevent later ones.
 */
#include "core/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ombrix {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, RunsEachTickAtItsOwnWaitUntilItStops) {
  Ticker ticker;
  std::atomic<int> fast{0}, once{0}, stopped{0};
  Ticker::Handle a = ticker.Every(1ms, [&]() -> std::optional<std::chrono::milliseconds> {
    ++fast;
    return 1ms;
  });
  Ticker::Handle b = ticker.Every(1ms, [&]() -> std::optional<std::chrono::milliseconds> {
    ++once;
    return std::nullopt;
  });
  Ticker::Handle c = ticker.Every(1h, [&]() -> std::optional<std::chrono::milliseconds> {
    ++stopped;
    return 1ms;
  });
  // Polls with an upper limit, so a ticker that never fires makes the test fail instead of hang.
  for (int i = 0; i < 5000 && fast < 20; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(fast.load(), 20);
  EXPECT_EQ(once.load(), 1);
  EXPECT_EQ(stopped.load(), 0);
}

TEST(Ticker, AResetTickIsNotRunningWhenResetReturnsAndNeverRunsAgain) {
  Ticker ticker;
  std::atomic<bool> inside{false}, ran_after_reset{false}, reset_done{false};
  Ticker::Handle slow = ticker.Every(0ms, [&]() -> std::optional<std::chrono::milliseconds> {
    if (reset_done) ran_after_reset = true;
    inside = true;
    std::this_thread::sleep_for(50ms);
    inside = false;
    return 0ms;
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  slow.Reset();  // waits for the running call
  // Set only after Reset has returned, so the call that was still running does not count as late.
  // The 100 ms sleep below is twice the length of one call, enough for a wrongly scheduled one to
  // show itself.
  reset_done = true;
  EXPECT_FALSE(inside.load());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran_after_reset.load());
  // Others go on meanwhile.
  std::atomic<int> count{0};
  Ticker::Handle other = ticker.Every(0ms, [&]() -> std::optional<std::chrono::milliseconds> {
    ++count;
    return std::nullopt;
  });
  for (int i = 0; i < 5000 && count == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count.load(), 1);
}

}  // namespace
}  // namespace ombrix
