// The two job gauges of /metrics: jobs on hold (Queued, Starting) and jobs running.
#pragma once

#include <cstdint>
#include <memory>

#include "core/metrics.h"

namespace ombrix {

class JobGauges {
 public:
  // Registers zelqo_tasks_on_hold and zelqo_tasks_running with `registry`.
  explicit JobGauges(metrics::Registry& registry);
  void Publish(std::int64_t on_hold, std::int64_t running);

 private:
  std::shared_ptr<metrics::GaugeFamily> on_hold_;
  std::shared_ptr<metrics::GaugeFamily> running_;
};

}  // namespace ombrix
