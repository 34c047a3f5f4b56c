/*
 * Moves jobs between the shared table and this node's worker pool. A job comes in through Post or
 * TakeWaiting, passes through Launch into the pool as a Task and leaves through Finished, which
 * tries to write its end, gives the worker back and wakes the dispatcher. held_ counts reserved
 * workers, so whoever reserves one must see it released once. mutex_ guards the wake and stop
 * flags and sent_mutex_ guards the texts last written; neither is held during a database call.
 */
#include "cluster/cluster_job_board.h"

#include <algorithm>
#include <set>

#include "cluster/job_rows.h"
#include "cluster/job_table.h"

namespace ombrix::cluster {
namespace {

constexpr std::chrono::milliseconds kWritePeriod{500};
constexpr std::chrono::seconds kDispatchPeriod{1};

}  // namespace

// A job of this node on the pool: runs the job, then hands its end to the board.
class ClusterJobBoard::Task final : public service::Runnable {
 public:
  Task(ClusterJobBoard& board, service::JobTask::Runner runner)
      : board_(board), job_(std::move(runner), board.s_.env) {}
  std::string ID() const override { return job_.ID(); }
  std::optional<std::string> Run(int worker) override {
    // The destructor runs after the result is made and also when Run throws, so the worker is
    // given back either way.
    struct Finish {
      ClusterJobBoard& board;
      std::string id;
      ~Finish() { board.Finished(id); }
    } finish{board_, job_.ID()};
    return job_.Run(worker);
  }

 private:
  ClusterJobBoard& board_;
  service::JobTask job_;
};

ClusterJobBoard::ClusterJobBoard(ClusterBoardSettings settings, Listener& listener)
    : s_(std::move(settings)), halt_channel_(s_.db.Channel("halt")), jobs_channel_(s_.db.Channel("jobs")) {
  // These callbacks keep `this`, so the listener must not call them once the board is gone.
  listener.On(jobs_channel_, [this](const std::string&) { Wake(); });
  listener.On(halt_channel_, [this](const std::string& id) {
    // The payload is a job ID, or "*" for all jobs. An ID that is not in this node's registry is
    // ignored.
    if (id == "*") return HaltLocalJobs();
    if (s_.process.jobs.Get(id)) s_.process.halts.Store(id, Clock::now());
  });
  // Notifications missed while the listener was away: look for waiting jobs again.
  listener.OnConnect([this] { Wake(); });
}

ClusterJobBoard::~ClusterJobBoard() { Stop(); }

void ClusterJobBoard::Start() {
  dispatcher_ = std::thread([this] { Dispatch(); });
  writer_ = std::thread([this] { WriteLoop(); });
}

void ClusterJobBoard::StopTaking() { taking_ = false; }

void ClusterJobBoard::Stop() {
  taking_ = false;
  {
    std::lock_guard lock(mutex_);
    // A second call ends here, so the destructor does nothing more after an explicit Stop.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_cv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  if (writer_.joinable()) writer_.join();
  // Runs after both threads have been joined, as a last attempt to store records the writer had
  // not yet sent.
  WriteChanged();
}

int ClusterJobBoard::Reserve(int wanted) {
  int held = held_.load();
  for (;;) {
    // With 4 runners and 3 held, a wish for 4 gets 1. If another thread changes held_ first, the
    // failed exchange reloads `held` and the share is worked out again.
    int got = std::min(wanted, s_.runners - held);
    if (got <= 0) return 0;
    if (held_.compare_exchange_weak(held, held + got)) return got;
  }
}

void ClusterJobBoard::Release(int count) {
  if (count > 0) held_.fetch_sub(count);
}

void ClusterJobBoard::Wake() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  // Dispatcher and writer wait on the same condition variable, and the writer ignores wake_.
  // Notifying just one thread could pick the writer and leave the dispatcher asleep until its
  // period ends.
  wake_cv_.notify_all();
}

void ClusterJobBoard::Dispatch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_cv_.wait_for(lock, kDispatchPeriod, [this] { return wake_ || stopping_; });
    if (stopping_) return;
    // Cleared before the lock is dropped, so a Wake that arrives during TakeWaiting starts another
    // round at once.
    wake_ = false;
    lock.unlock();
    TakeWaiting();
    lock.lock();
  }
}

void ClusterJobBoard::TakeWaiting() {
  while (taking_) {
    // Workers are reserved before the table is asked, so the node does not take jobs it has no
    // worker for.
    int reserved = Reserve(s_.runners);
    if (reserved == 0) return;
    std::vector<TakenJob> taken;
    try {
      taken = s_.db.pool().With([&](PgConnection& conn) { return TakeJobs(conn, s_.node, reserved); });
    } catch (const std::exception& e) {
      Release(reserved);
      s_.log.Write(LogLevel::Error,
                   OrderedJson{{"cluster", "cannot take waiting jobs"}, {"error", e.what()}});
      return;
    }
    // Gives back what the batch did not use: 4 reserved and 1 taken releases 3. Each taken job
    // keeps one reservation.
    Release(reserved - static_cast<int>(taken.size()));
    for (TakenJob& job : taken) {
      std::optional<service::JobTask::Runner> runner = OpenTask(job.sealed_task, s_.config_key);
      if (!runner) {
        // Sealed under another configuration key: this node cannot run it, nor can
        // any node with its key. It ends Failed rather than waiting for ever.
        job.record.SetStatus(JobStatus::Failed);
        job.record.MarkStopped(Clock::now());
        job.record.AddToTail(
            "Job could not be queued: its task does not open with this node's configuration key");
        try {
          s_.db.pool().With([&](PgConnection& conn) { WriteRecords(conn, s_.node, {job.record}); });
        } catch (const std::exception&) {  // the heartbeat settles it if this node goes
        }
        // This job never reaches the pool, so Finished will not release its worker.
        Release(1);
        continue;
      }
      Launch(job.record, std::move(*runner), job.halt);
    }
    // A short batch means no further waiting job was handed out. A full one may have left some
    // behind, so the loop asks again.
    if (static_cast<int>(taken.size()) < reserved) return;
  }
}

// Runs a job this node holds (one worker reserved for it).
void ClusterJobBoard::Launch(const JobInfoObj& record, service::JobTask::Runner runner, bool halt) {
  std::string id = record.JobID;
  {
    std::lock_guard lock(sent_mutex_);
    // Remembering the text now keeps the writer from sending the record again before something in
    // it changes.
    sent_[id] = ToJsonText(record);
  }
  s_.process.jobs.Set(record);
  // Stored before the job is queued, so a halt requested while it waited is already there when a
  // worker picks it up.
  if (halt) s_.process.halts.Store(id, Clock::now());
  std::optional<std::string> refused = s_.pool.Enqueue(std::make_shared<Task>(*this, std::move(runner)));
  if (!refused) return;
  // The pool refuses only while shutting down: the job ends Failed with the reason, as
  // on a single node.
  s_.process.jobs.Update(id, [&](JobInfoObj& job) {
    job.SetStatus(JobStatus::Failed);
    job.MarkStopped(Clock::now());
    job.AddToTail("Job could not be queued: " + *refused);
  });
  // No Task will run to do this, so the failed end is written and the worker released from here.
  Finished(id);
}

void ClusterJobBoard::Finished(const std::string& id) {
  std::optional<JobInfoObj> record = s_.process.jobs.Get(id);
  if (record && IsFinal(record->Status)) {
    try {
      s_.db.pool().With([&](PgConnection& conn) { WriteRecords(conn, s_.node, {*record}); });
      // Removed only after the write succeeded. If it throws, the record stays in the registry,
      // where WriteChanged finds it again.
      s_.process.jobs.Remove(id);
      std::lock_guard lock(sent_mutex_);
      sent_.erase(id);
    } catch (const std::exception& e) {
      // The writer tries again until the database answers.
      s_.log.Write(LogLevel::Error,
                   OrderedJson{{"cluster", "cannot write an ended job"}, {"jobID", id}, {"error", e.what()}});
    }
  }
  Release(1);
  Wake();
}

bool ClusterJobBoard::ConfirmStart(const std::string& id) {
  // Works on a copy: the Running status set below goes to the table and sent_, not to the
  // registry. A database error answers false, as the claim on the job is then unconfirmed.
  std::optional<JobInfoObj> record = s_.process.jobs.Get(id);
  if (!record) return false;
  record->SetStatus(JobStatus::Running);
  try {
    bool mine = s_.db.pool().With([&](PgConnection& conn) { return MarkRunning(conn, s_.node, *record); });
    if (mine) {
      std::lock_guard lock(sent_mutex_);
      sent_[id] = ToJsonText(*record);
    }
    return mine;
  } catch (const std::exception& e) {
    s_.log.Write(LogLevel::Error,
                 OrderedJson{{"cluster", "cannot mark a job running"}, {"jobID", id}, {"error", e.what()}});
    return false;
  }
}

void ClusterJobBoard::HaltLocalJobs() {
  for (const JobInfoObj& job :
       s_.process.jobs.SelectNotEnded([](const JobInfoObj&) { return true; }, /*with_log_tail=*/false)) {
    s_.process.halts.Store(job.JobID, Clock::now());
  }
}

void ClusterJobBoard::WriteLoop() {
  std::unique_lock lock(mutex_);
  // The wait yields true only on stopping; a timeout yields false and leads to a write.
  while (!wake_cv_.wait_for(lock, kWritePeriod, [this] { return stopping_; })) {
    lock.unlock();
    WriteChanged();
    lock.lock();
  }
}

void ClusterJobBoard::WriteChanged() {
  std::vector<JobInfoObj> changed;
  std::vector<std::string> texts;
  {
    std::lock_guard lock(sent_mutex_);
    for (JobInfoObj& job : s_.process.jobs.Snapshot()) {
      std::string text = ToJsonText(job);
      auto it = sent_.find(job.JobID);
      // Unchanged records are skipped, except ended ones: these are sent even when the text is the
      // same, because they must still be removed from the registry after a successful write.
      if (it != sent_.end() && it->second == text && !IsFinal(job.Status)) continue;
      texts.push_back(std::move(text));
      changed.push_back(std::move(job));
    }
  }
  if (changed.empty()) return;
  try {
    s_.db.pool().With([&](PgConnection& conn) { WriteRecords(conn, s_.node, changed); });
  } catch (const std::exception& e) {
    s_.log.Write(LogLevel::Error, OrderedJson{{"cluster", "cannot write job records"}, {"error", e.what()}});
    // sent_ is left as it was, so the same records count as changed in the next round.
    return;
  }
  std::lock_guard lock(sent_mutex_);
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const JobInfoObj& job = changed[i];
    // An ended job is done with once its end is in the table (or the table no longer
    // gives it to this node); a running one may still hold a worker.
    if (IsFinal(job.Status)) {
      s_.process.jobs.Remove(job.JobID);
      sent_.erase(job.JobID);
    } else {
      sent_[job.JobID] = std::move(texts[i]);
    }
  }
}

std::optional<std::string> ClusterJobBoard::Post(JobInfoObj record, service::JobTask::Runner runner) {
  record.Queued = Clock::now();
  record.SetStatus(JobStatus::Queued);
  // Sealed before Launch moves the runner away.
  std::string sealed = SealTask(runner, s_.config_key);
  bool here = taking_ && Reserve(1) == 1;
  if (here) record.Node = s_.node;
  try {
    s_.db.pool().With([&](PgConnection& conn) {
      // A job that starts here is inserted with its node and no channel; one that must wait has no
      // node and names the channel that wakes the dispatchers.
      InsertJob(conn, record, sealed, here ? s_.node : "", here ? "" : jobs_channel_);
    });
  } catch (const std::exception& e) {
    if (here) Release(1);
    return std::string("the cluster database did not take the job: ") + e.what();
  }
  // Launched only once its row exists, since ConfirmStart and the record writes work on that row.
  if (here) Launch(record, std::move(runner), false);
  return std::nullopt;
}

std::optional<JobInfoObj> ClusterJobBoard::Get(const std::string& id) {
  std::optional<JobInfoObj> job = s_.db.pool().With([&](PgConnection& conn) { return ReadJob(conn, id); });
  // The run time of an unfinished job is worked out at the moment of reading; an ended job keeps
  // the stored value.
  if (job && !IsFinal(job->Status)) job->TotRunTime = service::RunTimeSoFar(*job, Clock::now());
  return job;
}

std::vector<JobInfoObj> ClusterJobBoard::List(std::int64_t min_status, std::int64_t max_status) {
  std::vector<JobInfoObj> jobs =
      s_.db.pool().With([&](PgConnection& conn) { return ReadJobs(conn, min_status, max_status); });
  Clock::time_point now = Clock::now();
  for (JobInfoObj& job : jobs) {
    if (!IsFinal(job.Status)) job.TotRunTime = service::RunTimeSoFar(job, now);
  }
  service::SortNewestFirst(jobs);
  return jobs;
}

bool ClusterJobBoard::Halt(const std::string& id) {
  // A job running here is halted here, without a round trip.
  std::optional<JobInfoObj> local = s_.process.jobs.Get(id);
  if (local && !IsFinal(local->Status)) {
    s_.process.halts.Store(id, Clock::now());
    return true;
  }
  HaltOutcome outcome =
      s_.db.pool().With([&](PgConnection& conn) { return RequestHalt(conn, id, halt_channel_); });
  return outcome != HaltOutcome::kNoSuchJob;
}

std::vector<std::string> ClusterJobBoard::HaltAll() {
  // Local jobs come first, so their halts are stored even if the database call then throws.
  HaltLocalJobs();
  return s_.db.pool().With([&](PgConnection& conn) { return RequestHaltAll(conn, halt_channel_); });
}

bool ClusterJobBoard::IsRunning(const std::string& job_name) {
  return s_.db.pool().With([&](PgConnection& conn) { return NameIsRunning(conn, job_name); });
}

service::JobCounts ClusterJobBoard::Counts() {
  return s_.db.pool().With([&](PgConnection& conn) { return CountJobs(conn); });
}

}  // namespace ombrix::cluster
