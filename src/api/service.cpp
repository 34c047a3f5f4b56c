#include "api/service.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "api/https_server.h"
#include "api/long_requests.h"
#include "api/routes.h"
#include "api/self_signed_cert.h"
#include "api/size_text.h"
#include "api/systemd_notify.h"
#include "cluster/cluster_job_board.h"
#include "cluster/node_liveness.h"
#include "cluster/shared_cron.h"
#include "cluster/shared_records.h"
#include "cluster/shared_tokens.h"
#include "core/housekeeping.h"
#include "core/job_gauges.h"
#include "core/log_file.h"
#include "core/process_keys.h"
#include "core/process_state.h"
#include "service/cron_jobs.h"
#include "service/worker_pool.h"

namespace ombrix::api {
namespace {

constexpr std::int64_t kPoolQueueCapacity = 65536;
constexpr std::chrono::seconds kPoolShutdownLimit{30};
constexpr std::chrono::seconds kListenerShutdownLimit{30};

// SIGINT and SIGTERM are taken by the main thread alone: they are blocked before any
// other thread starts, so every thread inherits the mask, and the main thread waits.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Which requests go to the long requests' threads. A cluster node's job lists come
// from the shared database, whatever their length; a single node's live list is short
// while few jobs are live.
std::function<bool(const Request&)> LongRequests(const ProcessState& process, bool cluster) {
  if (cluster) return IsLongRequest;
  return [&process](const Request& request) { return IsLongRequestNow(request, process.jobs.NotEnded()); };
}

void Entry(ProgramLog& log, LogLevel level, const char* field, const std::string& text) {
  log.Write(level, OrderedJson{{field, text}});
}

// Ends the process at once, with every object of the service still alive. Used when
// threads that use them (a job that ignored its halt past the pool's limit, a handler
// that never returned) are still running: destroying the logs, the store or the pool
// under them would be a use after free, and ending the process ends them too.
[[noreturn]] void EndProcessNow(int status) {
  std::cout << std::flush;
  std::fflush(nullptr);
  std::_Exit(status);
}

// The permitted folders of FILE jobs as absolute paths with their links resolved, so
// that they compare with the resolved paths of the files that jobs name.
std::vector<std::filesystem::path> FileJobFolders(const std::vector<std::string>& folders) {
  std::vector<std::filesystem::path> resolved;
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
    resolved.push_back(ec ? std::filesystem::path(folder).lexically_normal() : path);
  }
  return resolved;
}

// The running program's file, for the UI installed beside it; empty when unknown.
std::filesystem::path ProgramFile() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : program;
}

// On the first start there is no certificate yet: make a self-signed one and say so,
// on standard output (the system journal under systemd) and in the web request log.
void CreateCertificateIfMissing(ProgramLog& web_log, const std::string& cert, const std::string& key) {
  SelfSignedOutcome made = EnsureServiceCertificate(cert, key);
  if (made.created) {
    std::string line =
        "No TLS certificate found: created a self-signed certificate for localhost, "
        "127.0.0.1 and ::1 in " +
        cert + " with its key in " + key + " (replace both with your own)";
    std::cout << line << std::endl;
    Entry(web_log, LogLevel::Warn, "certificate", line);
  } else if (!made.error.empty()) {
    std::string line = "Could not create a self-signed certificate: " + made.error;
    std::cout << line << std::endl;
    Entry(web_log, LogLevel::Error, "error", line);
  }
}

// A cluster node's ties to the cluster: the shared database with the records, tokens
// and cron claims kept there, the notification listener, and once the node joins, the
// job board over the shared job table and the heartbeat.
struct ClusterMembership {
  ClusterMembership(const ServeSettings& s, const ConfigDir& config, ProgramLog& program_log)
      : log(program_log),
        db(s.cluster, std::min(s.runners, 16) + 8),
        listener(s.cluster, program_log),
        node(cluster::NewNodeId(s.port)),
        records(std::make_shared<cluster::SharedRecords>(db, config)),
        tokens(db),
        cron(db, node),
        signing_secret(cluster::SharedSigningSecret(db, s.config_key)) {}
  // The listener's handlers use the board and cron: the listener stops first.
  ~ClusterMembership() { listener.Stop(); }
  ClusterMembership(const ClusterMembership&) = delete;
  ClusterMembership& operator=(const ClusterMembership&) = delete;

  // Enters the node table and takes jobs from now on. The node's row exists before its
  // first job: a job held by a node missing from the table counts as left behind.
  void Join(const ServeSettings& s, ProcessState& process, service::WorkerPool& pool,
            std::shared_ptr<const script::JobEnvironment> env) {
    board =
        std::make_unique<cluster::ClusterJobBoard>(cluster::ClusterBoardSettings{.db = db,
                                                                                 .pool = pool,
                                                                                 .process = process,
                                                                                 .env = std::move(env),
                                                                                 .node = node,
                                                                                 .runners = s.runners,
                                                                                 .config_key = s.config_key,
                                                                                 .log = log},
                                                   listener);
    liveness = std::make_unique<cluster::NodeLiveness>(
        db,
        cluster::NodeIdentity{
            .id = node, .address = s.bindto + ":" + std::to_string(s.port), .runners = s.runners},
        std::chrono::seconds(std::max<std::int64_t>(s.cluster_timeout, 2)), log,
        [this] { board->HaltLocalJobs(); });
    liveness->Start();
  }
  // Follows the cron entries of the other nodes, then starts listening and taking jobs.
  void Listen(service::CronJobs& scheduled) {
    listener.On(cron.Channel(), [&scheduled](const std::string& id) { scheduled.Reload(id); });
    listener.OnConnect([&scheduled] { scheduled.Resync(); });
    listener.Every(std::chrono::seconds(30), [&scheduled] { scheduled.Resync(); });
    listener.Start();
    board->Start();
  }
  service::CronClaim Claim() {
    return [this](const std::string& id, std::int64_t activation) {
      try {
        return cron.Claim(id, activation);
      } catch (const std::exception& e) {
        log.Write(LogLevel::Error, OrderedJson{{"error", "cron activation dropped: its claim failed"},
                                               {"cron", id},
                                               {"reason", e.what()}});
        return false;
      }
    };
  }
  void Announce(const std::string& cron_id) {
    try {
      cron.Announce(cron_id);
    } catch (const std::exception& e) {
      // The other nodes find the change at their next check of the schedule.
      log.Write(LogLevel::Warn,
                OrderedJson{{"error", "cron change not announced"}, {"cron", cron_id}, {"reason", e.what()}});
    }
  }
  // After the pool has stopped: the last records, then the node's row.
  void Leave() {
    if (board) board->Stop();
    if (liveness) liveness->Stop();
    listener.Stop();
  }

  ProgramLog& log;
  cluster::Database db;
  cluster::Listener listener;
  std::string node;
  std::shared_ptr<cluster::SharedRecords> records;
  cluster::SharedTokens tokens;
  cluster::SharedCron cron;
  std::string signing_secret;
  std::unique_ptr<cluster::ClusterJobBoard> board;
  std::unique_ptr<cluster::NodeLiveness> liveness;
};

}  // namespace

int Serve(const ServeSettings& s, const ConfigDir& config) {
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ProcessState& process = Process();

  // 1. Logs and background tasks.
  JsonLineLog program_log(config.ProgramLogFile(), LevelFromEnvironment());
  JsonLineLog web_log(config.WebLogFile(), LevelFromEnvironment());
  JobGauges gauges(metrics::DefaultRegistry());
  metrics::RegisterProcessCollector(metrics::DefaultRegistry());
  VersionCheck version_check(s.version_url);
  auto vehicles = StartVehicles(
      Housekeeping{process,
                   [&](std::int64_t on_hold, std::int64_t running) { gauges.Publish(on_hold, running); }},
      version_check);

  // 2. Metrics whitelist.
  MetricsWhitelist whitelist;
  whitelist.Load(s.metricswl);

  // 3. Every log line from here on carries an RFC 3339 time; the level is info.
  JsonLineLog::SetTimeFormat(LogTimeFormat::RFC3339);
  program_log.SetLevel(LogLevel::Info);
  web_log.SetLevel(LogLevel::Info);

  std::optional<std::uint64_t> body_limit = ParseSizeText(s.bodylimit);
  if (!body_limit) {
    Entry(web_log, LogLevel::Fatal, "error", "invalid bodylimit \"" + s.bodylimit + "\"");
    std::cout << "Invalid bodylimit setting: " << s.bodylimit << std::endl;
    return 1;
  }

  std::unique_ptr<ClusterMembership> membership;
  auto refuse_cluster = [&](const std::exception& e) {
    Entry(web_log, LogLevel::Fatal, "error", std::string("cannot join the cluster: ") + e.what());
    std::cout << "Cannot join the cluster: " << e.what() << std::endl;
    return 1;
  };
  if (!s.cluster.empty()) {
    try {
      membership = std::make_unique<ClusterMembership>(s, config, program_log);
    } catch (const std::exception& e) {
      return refuse_cluster(e);
    }
  }
  std::shared_ptr<const RecordMedium> record_medium;
  if (membership) record_medium = membership->records;

  // A named pipe or a device in a record folder is skipped, not read (reading a pipe
  // would block), and reported here.
  RecordStore records(
      config, s.config_key,
      [&program_log](const std::filesystem::path& file) {
        program_log.Write(LogLevel::Warn,
                          OrderedJson{{"error", "record folder entry is not a regular file, skipped"},
                                      {"file", file.string()}});
      },
      record_medium);
  // 6. Worker pool (created before the routes that queue into it).
  auto pool = service::WorkerPool::New(s.runners, kPoolQueueCapacity);
  cluster::ClusterJobBoard* cluster_board = nullptr;  // set below in a cluster
  auto env = std::make_shared<script::JobEnvironment>(
      script::JobEnvironment{.process = process,
                             .log = program_log,
                             .config = config,
                             .export_key = s.export_key,
                             .config_key = s.config_key,
                             .heap_limit_bytes = s.job_heap_bytes,
                             .install_library = s.install_library,
                             .may_start =
                                 [&cluster_board](const std::string& id) {
                                   return cluster_board == nullptr || cluster_board->ConfirmStart(id);
                                 },
                             .record_medium = record_medium});
  if (membership) {
    try {
      membership->Join(s, process, *pool, env);
    } catch (const std::exception& e) {
      return refuse_cluster(e);
    }
    cluster_board = membership->board.get();
  }
  service::LocalJobBoard local_board(*pool, process, env, s.runners);
  service::JobBoard& board = membership ? static_cast<service::JobBoard&>(*membership->board) : local_board;
  JobApi job_api{.store = records,
                 .board = board,
                 .env = env,
                 .version_check = &version_check,
                 .version = s.version,
                 .file_job_folders = FileJobFolders(s.filejobfolders)};

  service::CronJobs cron(records, board, {}, membership ? membership->Claim() : service::CronClaim{});
  TokenLedger* shared_tokens = membership ? &membership->tokens : nullptr;
  AdminApi admin_api{
      .store = records,
      .add_cron =
          [&cron](const CronJob& job) {
            auto added = cron.AddEntry(job);
            if (!added.ok()) return CronAddition{added.error(), {}};
            return CronAddition{std::nullopt, [&cron, entry = added.value()] { cron.RemoveEntry(entry); }};
          },
      .del_cron = [&cron](const std::string& id) { return cron.CronDel(id); },
      .script_export_key = s.export_key,
      .revoke_tokens =
          [&process, shared_tokens](const std::string& name) {
            if (shared_tokens != nullptr) {
              shared_tokens->RevokeAllOf(name);
            } else {
              RevokeTokensOf(name, process.issued, process.revoked);
            }
          },
      .cron_changed =
          [&membership](const std::string& id) {
            if (membership) membership->Announce(id);
          }};

  // 4, 5. Layers, routes.
  std::filesystem::path ui_folder = UIFolder(config.root, ProgramFile());
  Router router;
  InstallGlobalLayers(router, {.request_log = web_log,
                               .registry = metrics::DefaultRegistry(),
                               .manage_folder = ui_folder,
                               .proxed = s.proxed,
                               .ratelim = s.ratelim});
  InstallRoutes(router,
                {.config = config,
                 .auth = {.store = records,
                          .revoked = process.revoked,
                          .issued = process.issued,
                          .signing_secret = membership ? membership->signing_secret : TokenSigningSecret(),
                          .token_life = std::chrono::minutes(s.jwtlife),
                          .ledger = shared_tokens},
                 .metrics_whitelist = whitelist,
                 .registry = metrics::DefaultRegistry(),
                 .proxed = s.proxed,
                 .ratelimcp = s.ratelimcp,
                 .jobs = &job_api,
                 .records = &admin_api,
                 .manage_folder = ui_folder});

  // 7. Start-up entry.
  Entry(web_log, LogLevel::Info, "Startup",
        "Quendrall Ombrix! API version " + s.version + ", built on " + s.build_stamp);
  if (s.config_key == Sha256(kDefaultConfigPassphrase)) {
    // Anyone with the program can open records sealed under the built-in passphrase.
    Entry(web_log, LogLevel::Warn, "warning", kDefaultConfigKeyWarning);
  }

  // 8. TLS and the listener.
  CreateCertificateIfMissing(web_log, s.cert, s.key);
  HttpsServer server({.bind_address = s.bindto,
                      .port = s.port,
                      .cert_file = s.cert,
                      .key_file = s.key,
                      .proxed = s.proxed,
                      .body_limit = *body_limit,
                      .long_request = LongRequests(process, membership != nullptr)},
                     router);
  ListenResult listening = server.Listen();
  if (!listening.ocsp_warning.empty()) Entry(web_log, LogLevel::Warn, "error", listening.ocsp_warning);
  if (listening.failure == ListenFailure::kTls) {
    Entry(web_log, LogLevel::Fatal, "error", listening.error);
    return 1;
  }
  if (listening.failure != ListenFailure::kNone) {
    std::cout << "Failed to start listener" << std::endl;
    return 1;
  }

  // 9. Serving in the background.
  std::atomic<bool> serving_failed{false};
  std::thread serving([&] {
    if (server.Serve()) {
      serving_failed = true;
      std::cout << "Failed to bind to network interface" << std::endl;
      kill(getpid(), SIGTERM);  // wakes the main thread, which ends with status 1
    }
  });

  // 10. Cron, and in a cluster the notifications of the other nodes.
  cron.StartCron();
  if (membership) membership->Listen(cron);

  // Under systemd: ready now, and watchdog pings while the serving threads still turn.
  SystemdNotifier systemd;
  systemd.Ready("Serving on " + s.bindto + ":" + std::to_string(server.port()));
  systemd.StartWatchdog([&server](std::chrono::milliseconds limit) { return server.Responsive(limit); });

  // 11. Wait for the signal, then shut down in order.
  int signal_number = 0;
  sigwait(&signals, &signal_number);
  systemd.Stopping();
  // Every thread that uses this function's objects ends before they are destroyed:
  // cron activations (Stop waits for them) and the pool's workers; threads that cannot
  // be ended in time end with the process (EndProcessNow).
  auto stop_jobs = [&] {
    if (membership && membership->board) membership->board->StopTaking();
    process.shutdown.Set();
    cron.Stop();
    bool ended = !pool->ShutdownWithTimeout(kPoolShutdownLimit);
    if (membership) membership->Leave();
    return ended;
  };
  if (serving_failed) {
    serving.join();
    if (!stop_jobs()) EndProcessNow(1);
    return 1;
  }
  Entry(web_log, LogLevel::Info, "SIGINT", "Initiating graceful shutdown...");
  process.shutdown.Set();
  Entry(web_log, LogLevel::Info, "Shutdown", "Closing server's listener");
  if (!server.Shutdown(kListenerShutdownLimit)) {
    // A handler that never returns keeps the serving thread.
    std::cout << "Unclean listener shutdown" << std::endl;
    EndProcessNow(1);
  }
  serving.join();
  if (!stop_jobs()) {
    Entry(web_log, LogLevel::Warn, "Shutdown",
          "Jobs still running after the pool's time limit end with the process");
    Entry(web_log, LogLevel::Info, "Shutdown", "Shutdown complete");
    EndProcessNow(0);
  }
  Entry(web_log, LogLevel::Info, "Shutdown", "Shutdown complete");
  return 0;
}

}  // namespace ombrix::api
