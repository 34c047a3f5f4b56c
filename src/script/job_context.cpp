/*
 * Waits in short poll slices, because a halt request is state to look up here, not an event that
 * ends poll.
 */
#include "script/job_context.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace ombrix::script {

JobContext::Wake JobContext::WaitUnlessHalted(std::chrono::steady_clock::time_point until, int fd) {
  using namespace std::chrono;
  constexpr milliseconds kLook{20};
  for (;;) {
    if (Process().HaltRequested(BoundJobID())) return Wake::Halted;
    auto now = steady_clock::now();
    if (now >= until) return Wake::Deadline;
    // The cast truncates: with 0.4 ms left, poll would get 0 and spin; the added millisecond makes
    // it 1.
    auto left = duration_cast<milliseconds>(until - now) + milliseconds(1);
    pollfd ready{fd, POLLIN, 0};
    int n = poll(&ready, fd < 0 ? 0 : 1, static_cast<int>(std::min(left, kLook).count()));
    if (n > 0) return Wake::Ready;
    if (n < 0 && errno != EINTR) return Wake::Ready;  // a broken fd: let the caller look at it
  }
}

}  // namespace ombrix::script
