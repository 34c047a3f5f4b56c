/*
 * Holds the one ProcessState in a function-local static, whose initialization is thread-safe.
 */
#include "core/process_state.h"

namespace ombrix {

ProcessState& Process() {
  static ProcessState state;
  return state;
}

}  // namespace ombrix
