/*
 * Checks the options, builds one POST to /v1/jobs and prints the status and body of the answer. A
 * missing script ID or key, or parameters that do not parse, end in a usage hint and exit code 1
 * before anything is sent. Exit code 0 says only that a response came back: its status is printed
 * but not examined.
 */
#include "cli/start_command.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "core/http_client.h"
#include "core/job_record.h"
#include "core/json.h"

namespace ombrix::cli {
namespace {

int Refuse(const char* first_line) {
  std::cout << first_line << "\n"
            << "Invoke \"ombrix.exe start --help\" to learn more." << std::endl;
  return 1;
}

}  // namespace

int StartCommand(const StartOptions& o) {
  if (o.script_id.empty()) return Refuse("The \"scriptid\" parameter is mandatory.");
  if (o.api_key.empty()) return Refuse("The \"apikey\" parameter is mandatory.");
  // Without parameters the body carries a JSON null here; once a parameter text is given, it
  // carries an array.
  OrderedJson params = nullptr;
  if (!o.params.empty()) {
    try {
      params = OrderedJson::array();
      for (const Parameter& p : ParseParameters(o.params))
        params.push_back({{"name", p.Name}, {"value", p.Value}});
    } catch (const std::exception&) {
      return Refuse("Incorrect JSON format of the \"params\" field.");
    }
  }
  OrderedJson body = {{"jobType", "SCRIPT"}, {"scriptId", o.script_id}, {"fileName", ""}, {"params", params}};
  HttpRequest request{
      .method = "POST",
      .url = "https://" + o.host + "/v1/jobs",
      .headers = {{"X-API-Key", o.api_key}, {"Content-Type", "application/json; charset=utf-8"}},
      .body = ToJsonText(body),
      .timeout = std::chrono::seconds(30),
      .verify_peer = !o.insecure};
  // With the error_code overload a path that cannot be examined counts as no file instead of
  // throwing, so the request goes out without the extra certificate.
  std::error_code ec;
  if (!o.insecure && !o.service_certificate.empty() &&
      std::filesystem::is_regular_file(o.service_certificate, ec)) {
    request.ca_file = o.service_certificate;
    request.also_system_authorities = true;
  }
  try {
    HttpResponse response = Perform(request);
    std::cout << response.status << ": " << response.body << std::flush;
    return 0;
  } catch (const HttpError& e) {
    std::cout << "Something went wrong with the http(s) request:\n" << e.what() << std::endl;
    return 1;
  }
}

}  // namespace ombrix::cli
