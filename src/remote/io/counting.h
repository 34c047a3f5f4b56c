// Counting streams: a reader and a writer that pass bytes through unchanged and add the
// size of every read or write to a rate counter (the service's bandwidth gauges) and to
// their own total (the content count of a transfer). Closing either closes the stream it
// wraps.
//
// Thread-safety: a stream is used by one thread at a time; the rate counter may be shared.
#pragma once

#include <cstdint>
#include <memory>

#include "core/rate_counter.h"
#include "remote/io/streams.h"

namespace ombrix::remote {

class CountingReader final : public ByteReader {
 public:
  CountingReader(std::unique_ptr<ByteReader> source, RateCounter& rate);
  IoResult Read(std::span<char> buffer) override;
  std::optional<std::int64_t> Length() const override { return source_->Length(); }
  IoStatus Close() override { return source_->Close(); }
  int PlainFile() const override { return source_->PlainFile(); }
  void Sent(std::size_t bytes) override;
  // Bytes read so far.
  std::int64_t total() const { return total_; }

 private:
  void Count(std::size_t bytes);

  std::unique_ptr<ByteReader> source_;
  RateCounter& rate_;
  std::int64_t total_ = 0;
};

class CountingWriter final : public ByteWriter {
 public:
  CountingWriter(std::unique_ptr<ByteWriter> sink, RateCounter& rate);
  IoStatus Write(std::span<const char> data) override;
  IoStatus Close() override { return sink_->Close(); }
  // Bytes the sink accepted so far.
  std::int64_t total() const { return total_; }

 private:
  std::unique_ptr<ByteWriter> sink_;
  RateCounter& rate_;
  std::int64_t total_ = 0;
};

}  // namespace ombrix::remote
