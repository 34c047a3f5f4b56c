// How jobs travel through the cluster's job table: a record as JSON (the same form
// the API shows) and back, and a job's task (what to run) sealed with the
// configuration key, since a stored script's code may hold credentials.
#pragma once

#include <optional>
#include <string>

#include "core/crypto.h"
#include "core/job_record.h"
#include "service/job_tasks.h"

namespace ombrix::cluster {

// Reads back what ToJson(JobInfoObj) wrote; nothing when `json` is not such a record.
std::optional<JobInfoObj> JobFromJson(const Json& json);

// The runner and its parameters, sealed; and opened again (nothing when the bytes do not
// open under `key` or do not hold a task).
std::string SealTask(const service::JobTask::Runner& runner, const Sha256Digest& key);
std::optional<service::JobTask::Runner> OpenTask(std::string_view sealed, const Sha256Digest& key);

}  // namespace ombrix::cluster
