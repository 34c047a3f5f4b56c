// The outcome of a record-store operation: success, or an error code with the exact text
// that callers (REST handlers, script functions) pass on to their users.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ombrix {

enum class StoreErrc {
  kOk,
  kNotFound,       // the record's file (or the kind's folder) does not exist
  kAlreadyExists,  // SaveIfNotExists found a readable record
  kNotExisting,    // UpdateIfExists found no record file
  kUnreadable,     // the file is not a sealed record under this key (malformed or not authentic)
  kBadRecord,      // the JSON text does not decode into the record
  kBadName,        // the name cannot name a file inside the kind's folder
  kIo,             // any other file-system failure
};

class [[nodiscard]] StoreStatus {
 public:
  StoreStatus() = default;  // success
  StoreStatus(StoreErrc code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == StoreErrc::kOk; }
  StoreErrc code() const { return code_; }
  // Empty on success.
  const std::string& message() const { return message_; }

 private:
  StoreErrc code_ = StoreErrc::kOk;
  std::string message_;
};

// A value or the status that explains why there is none.
template <class T>
class [[nodiscard]] StoreResult {
 public:
  StoreResult(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  // REQUIRES: !status.ok()
  StoreResult(StoreStatus status) : state_(std::move(status)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  StoreStatus status() const { return ok() ? StoreStatus() : std::get<StoreStatus>(state_); }
  // REQUIRES: ok()
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

 private:
  std::variant<T, StoreStatus> state_;
};

}  // namespace ombrix
