#include "core/job_registry.h"

namespace ombrix {

std::vector<JobInfoObj> JobRegistry::Snapshot() const {
  std::vector<JobInfoObj> out;
  for (auto& [id, job] : jobs_.Snapshot()) out.push_back(std::move(job));
  return out;
}

}  // namespace ombrix
