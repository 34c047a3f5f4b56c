// The job log file: a job record written once, when the job reaches its final status.
#pragma once

#include <filesystem>

#include "core/job_record.h"

namespace ombrix {

// "<local time stamp>.<job ID>.json", for example
// 20220217T114459.000123456.StEDbyYwhEmAk2F9HXS5Tm.json.
std::string JobLogFileName(const std::string& job_id, Clock::time_point now);

// Writes `job` as indented JSON into `folder` (created with its parents). Returns the
// file written, or an empty path: a failure is silent and never fails the job.
std::filesystem::path SaveJobLog(const JobInfoObj& job, const std::filesystem::path& folder);

}  // namespace ombrix
