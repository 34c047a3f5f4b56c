// Helpers of the bucket tests of every store: whole objects written and read through the
// Bucket interface, and a byte pattern that shows a misplaced block.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "remote/bucket.h"

namespace ombrix::testing {

// Makes test content and moves it through a Bucket in one call each way: Pattern builds the bytes,
// Put writes them in pieces and closes, Get reads until the end. Pattern repeats every 251 bytes
// but shifts by one at each multiple of 4099, so a block displaced by 256 KiB differs in every
// byte. Put and Get hand failures back to the caller instead of asserting.
inline std::string Pattern(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4099) % 251);
  return content;
}

inline remote::RemoteStatus Put(remote::Bucket& bucket, const std::string& key, const std::string& content,
                                const std::map<std::string, std::string>& metadata = {},
                                std::size_t chunk = 1 << 20) {
  auto writer = bucket.NewWriter(key, metadata);
  if (!writer.ok()) return writer.status();
  // Empty content skips the loop, so Close alone has to create the object.
  for (std::size_t at = 0; at < content.size(); at += chunk) {
    remote::IoStatus written = writer.value()->Write(std::string_view(content).substr(at, chunk));
    if (!written.ok()) return remote::RemoteStatus::Failed(written.error);
  }
  remote::IoStatus closed = writer.value()->Close();
  return closed.ok() ? remote::RemoteStatus() : remote::RemoteStatus::Failed(closed.error);
}

inline std::optional<std::string> Get(remote::Bucket& bucket, const std::string& key,
                                      std::string* error = nullptr) {
  auto opened = bucket.NewReader(key);
  if (!opened.ok()) {
    if (error) *error = opened.error();
    return std::nullopt;
  }
  std::string content;
  char buffer[100000];
  for (;;) {
    remote::IoResult read = opened->reader->Read(buffer);
    if (!read.ok()) {
      if (error) *error = read.error;
      return std::nullopt;
    }
    // A successful read of zero bytes marks the end of the object.
    if (read.bytes == 0) break;
    content.append(buffer, read.bytes);
  }
  return content;
}

}  // namespace ombrix::testing
