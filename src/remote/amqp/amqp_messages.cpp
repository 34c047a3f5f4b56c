#include "remote/amqp/amqp_messages.h"

#include <utility>

#include "core/job_record.h"
#include "core/time_text.h"
#include "script/reporting.h"

namespace ombrix::remote::amqp {

bool MessageBuffer::HasRoom() const {
  std::lock_guard lock(mutex_);
  return messages_.empty() || (messages_.size() < kMaxBufferedMessages && bytes_ < kMaxBufferedBytes);
}

void MessageBuffer::Add(const std::string& queue, std::string body) {
  std::lock_guard lock(mutex_);
  bytes_ += body.size();
  messages_.push_back({JSTimeNow(), queue, std::move(body)});
  if (messages_.size() >= kMaxBufferedMessages || bytes_ >= kMaxBufferedBytes) was_full_ = true;
}

std::vector<Msg> MessageBuffer::TakeAll() {
  std::vector<Msg> out;
  std::function<void()> on_room;
  {
    std::lock_guard lock(mutex_);
    out.swap(messages_);
    bytes_ = 0;
    if (was_full_) on_room = on_room_;
    was_full_ = false;
  }
  if (on_room) on_room();
  return out;
}

void MessageBuffer::OnRoom(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_room_ = std::move(callback);
}

void MonitorReports::Add(MonitorReport report) {
  std::lock_guard lock(mutex_);
  reports_.push_back(std::move(report));
}

std::vector<MonitorReport> MonitorReports::Take() {
  std::lock_guard lock(mutex_);
  return std::exchange(reports_, {});
}

void MonitorReports::Deliver(script::JobContext& job) {
  for (const MonitorReport& r : Take()) {
    script::Operation op(job, r.method, script::Latency::None, job.BoundJobID());
    job.SetLastError(r.last_error.empty() ? r.message : r.last_error);
    op.Record(r.status, r.message);
    if (!r.line.empty()) op.Console(r.line);
  }
}

void MonitorReports::DeliverDetached(script::JobContext& job) {
  for (const MonitorReport& r : Take()) {
    job.Log().Info(OrderedJson{
        {"jobID", job.BoundJobID()}, {"method", r.method}, {"status", r.status}, {"message", r.message}});
    if (r.line.size() > 3) {
      job.Process().jobs.Update(job.BoundJobID(),
                                [&](JobInfoObj& record) { record.AddToTail(r.line.substr(3)); });
    }
  }
}

}  // namespace ombrix::remote::amqp
