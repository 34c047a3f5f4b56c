/*
 * Serves the requests that start, stop and show jobs or check a script's syntax. Starting a job
 * decodes the body, validates its fields, obtains the source from a file or the record store and
 * compiles it; only then does the record go to the job board, so a script that fails the check
 * never becomes a job. Admin and API-key handlers share the same functions, and where the two
 * differ a Caller value selects the behaviour. Each handler keeps its own copy of the JobApi.
 */
#include "api/job_handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/ids.h"
#include "script/binding.h"
#include "script/globals.h"
#include "script/interpreter.h"
#include "script/syntax_check.h"
#include "service/job_tasks.h"
#include "store/record_crypto.h"

namespace ombrix::api {
namespace {

// Decides what is recorded as the job's originator, the status for a missing script and the path
// in the Location header.
enum class Caller { kAdmin, kAPIKey };

// The decoded body of a run request. Members absent from the body stay empty here, and the checks
// that follow decoding turn them into answers.
struct RunJobReq {
  std::string JobType;
  std::string ScriptID;
  std::string FileName;
  std::vector<Parameter> Params;
};

// Reads a text member; absent and null leave `out` empty. Throws on another type.
void TextMember(const Json& body, const char* name, std::string& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(std::string("member ") + name + " must be a string");
  out = it->get<std::string>();
}

// The decoder's text on failure.
std::optional<std::string> DecodeRunJobReq(const std::string& text, RunJobReq& req) {
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded()) return "invalid JSON in request body";
  if (!body.is_object()) return "request body must be a JSON object";
  // TextMember and the parameter parser report bad input by throwing; catching it here turns it
  // into text for a 400 answer.
  try {
    TextMember(body, "jobType", req.JobType);
    TextMember(body, "scriptId", req.ScriptID);
    TextMember(body, "fileName", req.FileName);
    // ParseParameters takes JSON text, so the already parsed member is written out again for it.
    if (auto it = body.find("params"); it != body.end() && !it->is_null())
      req.Params = ParseParameters(it->dump());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Returns an empty string for a valid request. The comparison is exact, so "file" in lower case is
// refused. Which of FileName or ScriptID is needed depends on the type and is checked later, in
// RunJob.
std::string ValidateRunJobReq(const RunJobReq& req) {
  if (req.JobType.empty())
    return "Key: 'RunJobReq.JobType' Error:Field validation for 'JobType' failed on the 'required' tag";
  if (req.JobType != "FILE" && req.JobType != "SCRIPT")
    return "Key: 'RunJobReq.JobType' Error:Field validation for 'JobType' failed on the 'oneof' tag";
  return {};
}

// The number and its text come from the same status, so they cannot disagree. job_id is empty when
// no job was created.
OrderedJson RunJobRes(int status, const std::string& job_id, const std::string& message) {
  return {{"status", status}, {"statusString", StatusText(status)}, {"jobID", job_id}, {"message", message}};
}

// Why a file cannot be the script of a FILE job.
enum class ScriptFileProblem { kNone, kMissing, kTooLarge, kUnreadable };

// The text counts only when problem is kNone.
struct ScriptFile {
  ScriptFileProblem problem = ScriptFileProblem::kNone;
  std::string text;
};

// Reads a script file: a regular file of at most kMaxScriptFileBytes. Opening does not
// block (a named pipe would hold the thread until someone writes to it), and a device
// such as /dev/zero is no regular file, so nothing here can wait or grow without end.
ScriptFile ReadScriptFile(const std::string& name) {
  // O_CLOEXEC keeps the descriptor out of programs the process starts, and O_NOCTTY keeps a
  // terminal opened by name from becoming the controlling one.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return {
        // ENOTDIR arises when a middle part of the path is a plain file, as in "a.txt/b", so
        // nothing can exist under that name. Other errors, such as denied permission, count as
        // unreadable.
        errno == ENOENT || errno == ENOTDIR ? ScriptFileProblem::kMissing : ScriptFileProblem::kUnreadable,
        {}};
  // Closes the descriptor on every return below, and also if appending to the text throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asking the open descriptor rather than the name ensures that the file examined is the one
  // read. A directory ends here too and is reported as missing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {ScriptFileProblem::kMissing, {}};
  // Refuses an oversized file before any of it is read.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxScriptFileBytes)
    return {ScriptFileProblem::kTooLarge, {}};
  ScriptFile file;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {ScriptFileProblem::kUnreadable, {}};
    if (n == 0) return file;
    // The size is tested again while reading, because a file can grow after fstat, and some, such
    // as those in /proc, report a size of 0 yet have content. Testing before the append keeps the
    // text within the limit.
    if (file.text.size() + static_cast<std::size_t>(n) > kMaxScriptFileBytes)
      return {ScriptFileProblem::kTooLarge, {}};
    file.text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  // A folder written with a trailing slash ends in an empty element.
  return folder_end == folder.end() || (std::next(folder_end) == folder.end() && folder_end->empty());
}

// Whether `name`, with every symbolic link resolved, lies in one of the permitted folders.
bool MayName(const JobApi& api, const std::string& name) {
  // An empty list means that no restriction is configured.
  if (api.file_job_folders.empty()) return true;
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist, so a missing file in a permitted
  // folder passes here and is reported by ReadScriptFile. The folders are compared as they stand
  // and must already be in resolved form to match.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(name, ec), ec);
  if (ec) return false;
  return std::any_of(api.file_job_folders.begin(), api.file_job_folders.end(),
                     [&](const std::filesystem::path& folder) { return IsWithin(resolved, folder); });
}

// Creates the record, queues the job and answers 201; a refusal (the record is then
// marked Failed) is reported in the body.
void Enqueue(const JobApi& api, Context& ctx, Caller caller, JobInfoObj record,
             service::JobTask::Runner runner) {
  // Copied first, because the record is moved away on the next line and the ID is still needed for
  // the header and the body.
  std::string id = record.JobID;
  std::optional<std::string> refused = api.board.Post(std::move(record), std::move(runner));
  ctx.response.headers.Set("Location", std::string(caller == Caller::kAdmin ? "/v1/adm/jobs/" : "/v1/jobs/") +
                                           EscapePathSegment(id));
  if (refused) {
    ctx.errors.push_back("job could not be queued: " + *refused);
    return ctx.response.Json(201, RunJobRes(static_cast<int>(JobStatus::Failed), id, *refused));
  }
  ctx.response.Json(201, RunJobRes(static_cast<int>(JobStatus::Queued), id, ""));
}

void RunJob(const JobApi& api, Context& ctx, Caller caller) {
  std::string detail;
  if (caller == Caller::kAdmin) {
    if (!ctx.token) return ctx.response.Message(403, "Bad request");
    detail = ctx.token->name;
  } else {
    // The record gets a hash, so the API key itself is not written into it.
    detail = Sha256str(ctx.request.headers.Get("X-API-Key"));
  }
  RunJobReq req;
  if (auto failure = DecodeRunJobReq(ctx.request.body, req)) return ctx.response.Message(400, *failure);
  if (std::string invalid = ValidateRunJobReq(req); !invalid.empty())
    return ctx.response.Message(400, invalid);
  // A missing file or script is a 404 for the admin caller but a 400 for the API-key caller.
  const int missing_status = caller == Caller::kAdmin ? 404 : 400;

  JobInfoObj record;
  // The ID is chosen here so that the record and the runner carry the same one.
  record.JobID = ShortUID();
  record.JobType = req.JobType;
  record.RunBy = caller == Caller::kAdmin ? "admin" : "api-key";
  record.RunByDetail = detail;
  record.Params = req.Params;

  // A script that does not compile is answered with 200, the Failed status and an empty job ID,
  // since nothing has been posted to the board.
  auto syntax_failed = [&](const SyntaxResult& check) {
    ctx.response.Json(200, RunJobRes(static_cast<int>(JobStatus::Failed), "", check.remarks));
  };
  if (req.JobType == "FILE") {
    if (req.FileName.empty()) return ctx.response.Message(400, "Cannot run a file with no name");
    // A file outside the permitted folders is answered as missing: the answer must not
    // tell a caller whether a file exists where it may not look.
    ScriptFile file = MayName(api, req.FileName) ? ReadScriptFile(req.FileName)
                                                 : ScriptFile{ScriptFileProblem::kMissing, {}};
    if (file.problem == ScriptFileProblem::kMissing)
      return ctx.response.Message(missing_status,
                                  "File does not exist: cannot run a non-existent script-file");
    if (file.problem == ScriptFileProblem::kTooLarge)
      return ctx.response.Message(400, "Script file is larger than " +
                                           std::to_string(kMaxScriptFileBytes >> 20) + " MiB: cannot run it");
    if (file.problem == ScriptFileProblem::kUnreadable)
      return ctx.response.Message(400, "Script file cannot be read: cannot run it");
    // The text already read is passed as code with an empty file name, so the check does not open
    // the file a second time.
    SyntaxResult check = DoSyntaxCheck(*api.env, "", file.text);
    if (!check.passed) return syntax_failed(check);
    record.JobName = req.FileName;
    // The runner takes its ID from the record, so it must be built before the record is moved into
    // Enqueue.
    script::FileRunner runner{.FileName = req.FileName, .Params = req.Params, .JobID = record.JobID};
    return Enqueue(api, ctx, caller, std::move(record), std::move(runner));
  }
  if (req.JobType == "SCRIPT") {
    if (req.ScriptID.empty()) return ctx.response.Message(400, "Cannot run a script without ID");
    StoreResult<ScriptObj> script = api.store.Load<ScriptObj>(req.ScriptID);
    if (!script.ok())
      return ctx.response.Message(missing_status, "Script not found in DB: cannot run a non-existent script");
    SyntaxResult check = DoSyntaxCheck(*api.env, "", script->ScriptCode);
    if (!check.passed) return syntax_failed(check);
    record.JobName = req.ScriptID;
    // The runner is given the same code that has just passed the check.
    script::ScriptRunner runner{.ScriptID = script->ID,
                                .ScriptCode = script->ScriptCode,
                                .Params = req.Params,
                                .JobID = record.JobID};
    return Enqueue(api, ctx, caller, std::move(record), std::move(runner));
  }
  ctx.response.Message(400, "jobType field empty or missing");
}

void StopJob(const JobApi& api, Context& ctx) {
  std::string id = ctx.Param("jobid");
  if (id.empty()) return ctx.response.Message(400, "Bad request");
  if (!api.board.Halt(id)) return ctx.response.Message(404, "Not found");
  ctx.response.Json(200, {{"status", "SIGNALED"}, {"jobID", id}});
}

void OneJob(const JobApi& api, Context& ctx) {
  std::optional<JobInfoObj> job = api.board.Get(ctx.Param("jobid"));
  if (!job) return ctx.response.Message(404, "Job ID not found");
  ctx.response.Json(200, ToJson(*job));
}

}  // namespace

// A non-empty file_name takes precedence over code. Exceptions from the check become a failed
// result with their text as remarks, so callers handle one kind of failure.
SyntaxResult DoSyntaxCheck([[maybe_unused]] const script::JobEnvironment& env, const std::string& file_name,
                           const std::string& code) {
  std::string source = file_name.empty() ? code : ReadScriptFile(file_name).text;
  SyntaxResult result;
  // Compiling looks at nothing but the source (names are resolved when code runs), so
  // the check needs neither the module loader nor the function library, and one
  // checking interpreter serves every check.
  try {
    script::ScriptOutcome outcome = script::CheckSyntax("", source);
    result.passed = outcome.kind == script::ScriptOutcome::Kind::Ok;
    if (!result.passed) result.remarks = outcome.text;
  } catch (const std::exception& e) {
    result.passed = false;
    result.remarks = e.what();
  }
  const std::string anonymous = "(anonymous):";
  // Removes each occurrence of the prefix, so "(anonymous):3: error" becomes "3: error". Every
  // pass shortens the text by 12 characters, so the loop ends.
  for (std::size_t at; (at = result.remarks.find(anonymous)) != std::string::npos;)
    result.remarks.erase(at, anonymous.size());
  return result;
}

Handler RunJobAdmin(const JobApi& api) {
  return [api](Context& ctx) { RunJob(api, ctx, Caller::kAdmin); };
}

Handler RunJobAPIKey(const JobApi& api) {
  return [api](Context& ctx) { RunJob(api, ctx, Caller::kAPIKey); };
}

Handler StopJobAdmin(const JobApi& api) {
  return [api](Context& ctx) { StopJob(api, ctx); };
}

Handler StopJobAPIKey(const JobApi& api) {
  return [api](Context& ctx) { StopJob(api, ctx); };
}

Handler StopAllJobsAdmin(const JobApi& api) {
  return [api](Context& ctx) {
    OrderedJson list = OrderedJson::array();
    // When HaltAll returns no IDs, the answer is still 200, with an empty array.
    for (const std::string& id : api.board.HaltAll()) list.push_back({{"status", "SIGNALED"}, {"jobID", id}});
    ctx.response.Json(200, list);
  };
}

Handler GetRealTime(const JobApi& api) {
  return [api](Context& ctx) {
    std::int64_t max_status = QueryInteger(ctx.request.query, "maxstatus", 999999);
    std::int64_t min_status = QueryInteger(ctx.request.query, "minstatus", 0);
    std::vector<JobInfoObj> jobs = api.board.List(min_status, max_status);
    // The array is written straight into one string instead of building a JSON tree of all jobs
    // first. The reserve is only an estimate: 100 jobs set aside 60,000 bytes, and longer records
    // make the string grow.
    std::string list = "[";
    list.reserve(jobs.size() * 600);  // a record without log lines is 450 to 550 bytes
    for (const JobInfoObj& job : jobs) {
      // A size above 1 means that a record already follows the opening bracket, so the comma goes
      // before each record but the first. No jobs give "[]".
      if (list.size() > 1) list += ',';
      AppendJsonText(list, job);
    }
    list += ']';
    ctx.response.JsonText(200, std::move(list));
  };
}

Handler GetRealTimeOneJob(const JobApi& api) {
  return [api](Context& ctx) { OneJob(api, ctx); };
}

Handler GetRealTimeOneJobAPIKey(const JobApi& api) {
  return [api](Context& ctx) { OneJob(api, ctx); };
}

Handler SyntaxCheck(const JobApi& api) {
  return [api](Context& ctx) {
    Json body = Json::parse(ctx.request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return ctx.response.Message(400, "Internal server error");
    auto code = body.find("scriptCode");
    // The type is tested before the text is taken, because get<std::string> throws on a number or
    // an object. Absent, null and empty code are treated alike below, as a missing field.
    if (code != body.end() && !code->is_null() && !code->is_string())
      return ctx.response.Message(400, "Internal server error");
    if (code == body.end() || code->is_null() || code->get<std::string>().empty())
      return ctx.response.Message(400,
                                  "Key: 'SyntaxCheckReq.ScriptCode' Error:Field validation for 'ScriptCode' "
                                  "failed on the 'required' tag");
    SyntaxResult result = DoSyntaxCheck(*api.env, "", code->get<std::string>());
    // A failed check is still a 200 answer; the outcome is in "passed", with the reason in
    // "remarks".
    ctx.response.Json(200, {{"passed", result.passed}, {"remarks", result.remarks}});
  };
}

}  // namespace ombrix::api
