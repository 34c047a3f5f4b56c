/*
 * Reader bytes are tallied by two routes, Read and Sent, which meet in Count; the writer has one
 * route, Write, and tallies after the sink has answered.
 */
#include "remote/io/counting.h"

namespace ombrix::remote {

CountingReader::CountingReader(std::unique_ptr<ByteReader> source, RateCounter& rate)
    : source_(std::move(source)), rate_(rate) {}

IoResult CountingReader::Read(std::span<char> buffer) {
  IoResult result = source_->Read(buffer);
  Count(result.bytes);
  return result;
}

// Bytes sent from PlainFile's descriptor bypass Read, so the sender reports them here; passing the
// call on lets wrapped counters see them too.
void CountingReader::Sent(std::size_t bytes) {
  source_->Sent(bytes);
  Count(bytes);
}

void CountingReader::Count(std::size_t bytes) {
  if (bytes == 0) return;
  total_ += static_cast<std::int64_t>(bytes);
  rate_.Add(static_cast<std::int64_t>(bytes));
}

CountingWriter::CountingWriter(std::unique_ptr<ByteWriter> sink, RateCounter& rate)
    : sink_(std::move(sink)), rate_(rate) {}

IoStatus CountingWriter::Write(std::span<const char> data) {
  IoStatus status = sink_->Write(data);
  // A failed write adds nothing, even if the sink took part of the data.
  if (status.ok() && !data.empty()) {
    auto bytes = static_cast<std::int64_t>(data.size());
    total_ += bytes;
    rate_.Add(bytes);
  }
  return status;
}

}  // namespace ombrix::remote
