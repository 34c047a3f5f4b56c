// Shared by the service benchmarks: authenticated JSON calls to a running `ombrix serve`
// over one keep-alive connection per session, percentiles, and an in-process job
// environment for the references.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "core/program_log.h"

namespace ombrix::bench {

using SteadyClock = std::chrono::steady_clock;

struct Service {
  std::string base;   // "https://127.0.0.1:PORT"
  std::string ca;     // the service's certificate
  std::string token;  // an administrator's bearer token

  // One call; throws on a transport failure or an unexpected status.
  Json Call(HttpSession& session, const std::string& method, const std::string& path,
            const std::string& body = "", long expected = 200) const {
    HttpRequest request;
    request.method = method;
    request.url = base + path;
    request.ca_file = ca;
    request.headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) {
      request.body = body;
      request.headers.emplace_back("Content-Type", "application/json");
    }
    HttpResponse response = session.Perform(request);
    if (response.status != expected) {
      throw std::runtime_error(method + " " + path + " answered " + std::to_string(response.status) + ": " +
                               response.body);
    }
    return Json::parse(response.body);
  }

  // Starts a job of the script file `file`; returns its ID.
  std::string StartFileJob(HttpSession& session, const std::string& file) const {
    Json answer =
        Call(session, "POST", "/v1/adm/jobs", Json{{"jobType", "FILE"}, {"fileName", file}}.dump(), 201);
    return answer.at("jobID").get<std::string>();
  }
};

inline double Milliseconds(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The p-th percentile (0..100) of `values`, nearest rank; 0 for none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

class DiscardLog : public ProgramLog {
 public:
  void Write(LogLevel, const OrderedJson&) override {}
};

}  // namespace ombrix::bench
