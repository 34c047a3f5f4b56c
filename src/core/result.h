// A value, or the status that explains why there is none: the result type of the
// protocol layers. `S` is a status type whose default value means success and whose
// `message()` is the text a user sees.
// Thread-safety: a plain value.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ombrix {

template <class T, class S>
class [[nodiscard]] ResultOr {
 public:
  ResultOr(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  // REQUIRES: !status.ok()
  ResultOr(S status) : state_(std::move(status)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  S status() const { return ok() ? S() : std::get<1>(state_); }
  // Empty when ok().
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(state_).message();
  }
  // REQUIRES: ok()
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

 private:
  std::variant<T, S> state_;
};

}  // namespace ombrix
