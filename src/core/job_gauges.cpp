/*
 * Creates two gauge families, shares their ownership with the object that publishes to them, and
 * registers both at construction so that publishing only has to set values.
 */
#include "core/job_gauges.h"

namespace ombrix {

JobGauges::JobGauges(metrics::Registry& registry)
    : on_hold_(std::make_shared<metrics::GaugeFamily>(metrics::BuildName("zelqo", "", "tasks_on_hold"),
                                                      "Number of queued (on hold) tasks in the job-queue.")),
      running_(std::make_shared<metrics::GaugeFamily>(metrics::BuildName("zelqo", "", "tasks_running"),
                                                      "Number of running tasks in the job-queue.")) {
  registry.Register(on_hold_);
  registry.Register(running_);
}

void JobGauges::Publish(std::int64_t on_hold, std::int64_t running) {
  // The arguments are current totals, not changes; a double holds them exactly up to 2^53.
  on_hold_->With().Set(static_cast<double>(on_hold));
  running_->With().Set(static_cast<double>(running));
}

}  // namespace ombrix
