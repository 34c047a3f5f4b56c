// A second process for the record-store tests: it opens the store below a folder with
// the configuration key that the service computes from the environment (VORPA_EK, else
// the default passphrase) and saves or loads one secret.
//
//   store_tool save DIR NAME VALUE   saves the secret; exit 0, or the error on stderr, 1
//   store_tool load DIR NAME         prints the secret's value; or the error on stderr, 1
//   store_tool loop DIR NAME         saves the values N+1, N+2, ... forever, where N is
//                                    the number the secret holds (0 when it is missing);
//                                    ends only on an error (1) or a signal
//
// A wrong command line ends with 2.
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/config_dir.h"
#include "core/process_keys.h"
#include "store/record_store.h"

namespace {

using ombrix::RecordStore;
using ombrix::SecretObj;
using ombrix::StoreErrc;
using ombrix::StoreResult;
using ombrix::StoreStatus;

std::optional<std::string> Environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

int Fail(const StoreStatus& status) {
  std::cerr << status.message() << "\n";
  return 1;
}

int Load(const RecordStore& store, const std::string& name) {
  StoreResult<SecretObj> secret = store.Load<SecretObj>(name);
  if (!secret.ok()) return Fail(secret.status());
  std::cout << secret->Secret << "\n";
  return 0;
}

int Loop(const RecordStore& store, const std::string& name) {
  // Continues from the stored number, so that every value ever saved is larger than the
  // ones saved before it, across restarts of the loop.
  unsigned long long n = 0;
  StoreResult<SecretObj> current = store.Load<SecretObj>(name);
  if (current.ok()) {
    const std::string& text = current->Secret;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      std::cerr << "the secret does not hold a number: " << text << "\n";
      return 1;
    }
  } else if (current.status().code() != StoreErrc::kNotFound) {
    return Fail(current.status());
  }
  for (;;) {
    StoreStatus saved = store.Save(SecretObj{name, std::to_string(++n)});
    if (!saved.ok()) return Fail(saved);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) {
    std::cerr << "usage: store_tool save DIR NAME VALUE | load DIR NAME | loop DIR NAME\n";
    return 2;
  }
  const std::string& command = args[0];
  RecordStore store(ombrix::ConfigDir{args[1]}, ombrix::ConfigurationKey(Environment, ""));
  if (command == "save" && args.size() == 4) {
    StoreStatus saved = store.Save(SecretObj{args[2], args[3]});
    return saved.ok() ? 0 : Fail(saved);
  }
  if (command == "load" && args.size() == 3) return Load(store, args[2]);
  if (command == "loop" && args.size() == 3) return Loop(store, args[2]);
  std::cerr << "store_tool: unknown command line\n";
  return 2;
}
