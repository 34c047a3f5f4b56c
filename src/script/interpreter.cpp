#include "script/interpreter.h"

#include <js/GCAPI.h>
#include <js/RealmIterators.h>
#include <js/Stack.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/job_record.h"
#include "core/time_text.h"
#include "core/write_all.h"
#include "script/binding.h"
#include "script/heap_guard.h"
#include "script/module_loader.h"
#include "script/syntax_check.h"
#include "script/util_js.h"

namespace ombrix::script {
namespace {

JSRuntime* g_parent_runtime = nullptr;
JSContext* g_parent_context = nullptr;
std::thread::id g_parent_thread;

// Headroom for native frames below the engine's own recursion check.
constexpr size_t kNativeStackQuota = 4 * 1024 * 1024;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr,
                              nullptr};

using SteadyClock = std::chrono::steady_clock;

struct Timer {
  SteadyClock::time_point due;
  std::chrono::milliseconds interval{0};  // zero: runs once
  std::unique_ptr<JS::PersistentRootedValue> callback;
  std::unique_ptr<JS::PersistentRootedObject> args;  // array of extra arguments
};

std::string SavedFrameText(JSContext* cx, JS::HandleObject stack) {
  std::string out;
  for (JS::RootedObject frame(cx, stack), parent(cx); frame; frame = parent) {
    JS::RootedString source(cx), name(cx);
    uint32_t line = 0, column = 0;
    JS::GetSavedFrameSource(cx, nullptr, frame, &source);
    JS::GetSavedFrameLine(cx, nullptr, frame, &line);
    JS::GetSavedFrameColumn(cx, nullptr, frame, &column);
    JS::GetSavedFrameFunctionDisplayName(cx, nullptr, frame, &name);
    std::string where =
        detail::ToUtf8(cx, source) + ":" + std::to_string(line) + ":" + std::to_string(column);
    out += name ? "\n    at " + detail::ToUtf8(cx, name) + " (" + where + ")" : "\n    at " + where;
    JS::GetSavedFrameParent(cx, nullptr, frame, &parent);
  }
  return out;
}

bool IsErrorObject(JSContext* cx, JS::HandleValue value) {
  if (!value.isObject()) return false;
  JS::RootedObject obj(cx, &value.toObject());
  js::ESClass kind = js::ESClass::Other;
  if (!JS::GetBuiltinClass(cx, obj, &kind)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return kind == js::ESClass::Error;
}

// The pending exception as its message followed by one line per stack frame.
std::string TakeException(JSContext* cx) {
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return "unknown error";
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return "unknown error";
  }
  std::string out = report.toStringResult() ? report.toStringResult().c_str() : "error";
  // A thrown value that is no Error object (`throw "boom"`) is reported by the engine as
  // "uncaught exception: boom"; the crash text starts with the value itself, as it does
  // for an Error.
  constexpr std::string_view kEnginePrefix = "uncaught exception: ";
  if (!IsErrorObject(cx, stack.exception()) && std::string_view(out).starts_with(kEnginePrefix)) {
    out.erase(0, kEnginePrefix.size());
  }
  const JSErrorReport* r = report.report();
  if (!stack.stack() && r && r->filename) {  // compile errors carry no frames; their column is 0-based
    return out + "\n    at " + r->filename + ":" + std::to_string(r->lineno) + ":" +
           std::to_string(r->column + 1);
  }
  return out + SavedFrameText(cx, stack.stack());
}

// A job thread keeps its engine context for its next job: creating and destroying a
// context costs milliseconds (its runtime's heaps, nursery and caches, mostly fresh
// pages), a new global in a kept one (a compartment and zone of its own) a fraction of
// that. A context is kept only when nothing of its last job is left in it: the job ran
// to a normal end, so its promise job queue was drained, and a full collection left no
// compartment behind, so no finalizer of one job can run during the next.
class KeptContext {
 public:
  KeptContext() = default;
  KeptContext(const KeptContext&) = delete;
  KeptContext& operator=(const KeptContext&) = delete;
  ~KeptContext() { Drop(); }

  JSContext* Take() { return std::exchange(cx_, nullptr); }
  void Keep(JSContext* cx) {
    Drop();
    cx_ = cx;
  }

 private:
  void Drop() {
    // After the engine was shut down, a context left on a thread that outlived it is
    // only memory: destroying it would reach into the freed parent runtime.
    if (cx_ && g_parent_runtime) JS_DestroyContext(cx_);
    cx_ = nullptr;
  }

  JSContext* cx_ = nullptr;
};

thread_local KeptContext t_kept_context;

JS::CompartmentIterResult CountCompartment(JSContext*, void* count, JS::Compartment*) {
  ++*static_cast<int*>(count);
  return JS::CompartmentIterResult::KeepGoing;
}

// True when a full collection leaves the context without any compartment: the last
// job's global and everything it made are gone, finalizers included.
bool CollectedClean(JSContext* cx) {
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
  int compartments = 0;
  JS_IterateCompartments(cx, &compartments, &CountCompartment);
  return compartments == 0;
}

void WriteConsoleLine(int level, const std::string& line) {
  (void)level;  // every level goes to standard error
  WriteAll(STDERR_FILENO, ConsoleTimeStamp(Clock::now()) + " " + line + "\n");
}

}  // namespace

void InitEngine() {
  if (g_parent_runtime) return;
  if (!JS_Init()) throw std::runtime_error("JavaScript engine initialisation failed");
  // Job contexts are children of this one: they share its immutable data and start fast.
  g_parent_context = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (!g_parent_context || !JS::InitSelfHostedCode(g_parent_context)) {
    throw std::runtime_error("JavaScript engine initialisation failed");
  }
  g_parent_runtime = JS_GetRuntime(g_parent_context);
  g_parent_thread = std::this_thread::get_id();
}

void ShutdownEngine() {
  if (!g_parent_runtime) return;
  StopSyntaxChecker();  // their interpreters are children of the parent context
  JS_DestroyContext(g_parent_context);
  g_parent_context = nullptr;
  g_parent_runtime = nullptr;
  JS_ShutDown();
}

HaltSwitch::HaltSwitch() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HaltSwitch::~HaltSwitch() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void HaltSwitch::Request() {
  std::lock_guard lock(mutex_);
  bool first = !requested_.exchange(true);
  if (cx_) JS_RequestInterruptCallback(cx_);
  wake_.notify_all();
  if (first && wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);  // stays readable: never drained
  }
}

struct Interpreter::Engine {
  JSContext* cx = nullptr;
  detail::ContextState state;
  std::unique_ptr<JS::PersistentRootedObject> global;
  std::unique_ptr<JS::PersistentRootedObject> util;  // { util, console } from util.js
  std::optional<JSAutoRealm> realm;
  std::map<std::uint64_t, Timer> timers;
  std::uint64_t next_timer = 0;
  std::string interrupted_at;  // script position where a halt interrupted the run
  HaltSwitch* halt = nullptr;
  std::optional<HeapGuard> heap;
  bool ended_normally = false;  // the last Run ended Ok: the promise job queue is empty
  bool kept = false;            // the context was kept from an earlier job

  static Engine& Of(JSContext* cx) { return *static_cast<Engine*>(detail::State(cx).owner); }

  static bool OnInterrupt(JSContext* cx);
  bool AddTimer(JS::CallArgs& args, bool repeat);
  bool ClearTimer(JS::CallArgs& args);
  void InstallTimers(Binder& bind);
  void InstallConsole();
  ScriptOutcome Failure();
  ScriptOutcome RunTimers();
  void ClearRoots();
};

bool Interpreter::Engine::OnInterrupt(JSContext* cx) {
  Engine& e = Of(cx);
  if (std::string text = e.heap->Check(); !text.empty()) {
    JS_ClearPendingException(cx);
    e.state.ended = true;
    e.state.internal_error = true;
    e.state.end_text = text;
    return false;  // a job at its heap limit ends uncatchably
  }
  if (!e.halt->requested()) return true;  // the engine's own reasons: carry on
  JS::AutoFilename file;
  unsigned line = 0, column = 0;
  if (JS::DescribeScriptedCaller(cx, &file, &line, &column) && file.get()) {
    e.interrupted_at = std::string(file.get()) + ":" + std::to_string(line) + ":" + std::to_string(column);
  }
  return false;  // ends the run uncatchably
}

bool Interpreter::Engine::AddTimer(JS::CallArgs& args, bool repeat) {
  if (!args.get(0).isObject() || !JS::IsCallable(&args.get(0).toObject())) {
    JS_ReportErrorUTF8(cx, "The \"callback\" argument must be of type function");
    return false;
  }
  double delay = 0;
  if (args.length() > 1 && !JS::ToNumber(cx, args[1], &delay)) return false;
  if (!(delay >= 1) || delay > 2147483647) delay = 1;  // as browsers and Node.js do
  JS::RootedObject extra(cx, JS::NewArrayObject(cx, args.length() > 2 ? args.length() - 2 : 0));
  if (!extra) return false;
  for (unsigned i = 2; i < args.length(); ++i) {
    if (!JS_SetElement(cx, extra, i - 2, args[i])) return false;
  }
  Timer t;
  t.interval =
      repeat ? std::chrono::milliseconds(static_cast<long long>(delay)) : std::chrono::milliseconds(0);
  t.due = SteadyClock::now() + std::chrono::milliseconds(static_cast<long long>(delay));
  t.callback = std::make_unique<JS::PersistentRootedValue>(cx, args[0]);
  t.args = std::make_unique<JS::PersistentRootedObject>(cx, extra);
  std::uint64_t id = ++next_timer;
  timers.emplace(id, std::move(t));
  args.rval().setNumber(static_cast<double>(id));
  return true;
}

bool Interpreter::Engine::ClearTimer(JS::CallArgs& args) {
  double id = 0;
  if (args.get(0).isNumber()) id = args.get(0).toNumber();
  if (id >= 1) timers.erase(static_cast<std::uint64_t>(id));
  args.rval().setUndefined();
  return true;
}

void Interpreter::Engine::InstallTimers(Binder& bind) {
  bind.Raw("setTimeout", 2, [this](JSContext*, JS::CallArgs& a) { return AddTimer(a, false); })
      .Raw("setInterval", 2, [this](JSContext*, JS::CallArgs& a) { return AddTimer(a, true); })
      .Raw("clearTimeout", 1, [this](JSContext*, JS::CallArgs& a) { return ClearTimer(a); })
      .Raw("clearInterval", 1, [this](JSContext*, JS::CallArgs& a) { return ClearTimer(a); });
}

void Interpreter::Engine::InstallConsole() {
  JS::CompileOptions opts(cx);
  opts.setFileAndLine("util.js", 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  std::string_view code = kUtilJs;
  JS::RootedValue factory(cx), result(cx), console(cx);
  JS::RootedObject write(
      cx, detail::NewNativeFunction(cx, "write", 2, [](JSContext* c, JS::CallArgs& args) {
        int level = 0;
        std::string line;
        if (!Convert<int>::From(c, args.get(0), level) || !Convert<std::string>::From(c, args.get(1), line)) {
          return false;
        }
        WriteConsoleLine(level, line);
        args.rval().setUndefined();
        return true;
      }));
  JS::RootedValueArray<1> argv(cx);
  if (write) argv[0].setObject(*write);
  if (!write || !src.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, opts, src, &factory) ||
      !JS_CallFunctionValue(cx, nullptr, factory, JS::HandleValueArray(argv), &result) ||
      !result.isObject()) {
    throw std::runtime_error("cannot install the console: " + TakeException(cx));
  }
  util = std::make_unique<JS::PersistentRootedObject>(cx, &result.toObject());
  if (!JS_GetProperty(cx, *util, "console", &console) ||
      !JS_DefineProperty(cx, *global, "console", console, 0)) {
    throw std::runtime_error("cannot install the console");
  }
}

// Classifies a failed call into the engine.
ScriptOutcome Interpreter::Engine::Failure() {
  if (heap->exhausted()) {  // the engine's own "out of memory" error included
    JS_ClearPendingException(cx);
    return {ScriptOutcome::Kind::InternalError, heap->Text()};
  }
  if (JS_IsExceptionPending(cx)) return {ScriptOutcome::Kind::Exception, TakeException(cx)};
  if (state.ended) {
    return {state.internal_error ? ScriptOutcome::Kind::InternalError : ScriptOutcome::Kind::Ended,
            state.end_text};
  }
  if (halt->requested()) {
    std::string text(kHaltSignalText);
    if (!interrupted_at.empty()) text += " at " + interrupted_at;
    return {ScriptOutcome::Kind::Halted, text};
  }
  return {ScriptOutcome::Kind::InternalError, "script terminated by the engine"};
}

ScriptOutcome Interpreter::Engine::RunTimers() {
  while (!timers.empty()) {
    auto next = timers.begin();
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    {
      std::unique_lock lock(halt->mutex_);
      halt->wake_.wait_until(lock, next->second.due, [&] { return halt->requested(); });
    }
    if (halt->requested()) return Failure();
    JS::RootedValue callback(cx, next->second.callback->get());
    JS::RootedObject extra(cx, next->second.args->get());
    if (next->second.interval.count() > 0) {
      next->second.due = SteadyClock::now() + next->second.interval;
    } else {
      timers.erase(next);
    }
    JS::RootedValueVector argv(cx);
    uint32_t n = 0;
    JS::RootedValue item(cx);
    bool ok = JS::GetArrayLength(cx, extra, &n);
    for (uint32_t i = 0; ok && i < n; ++i) ok = JS_GetElement(cx, extra, i, &item) && argv.append(item);
    JS::RootedValue rval(cx);
    ok = ok && JS_CallFunctionValue(cx, nullptr, callback, JS::HandleValueArray(argv), &rval);
    if (ok) js::RunJobs(cx);
    if (!ok || JS_IsExceptionPending(cx) || state.ended) return Failure();
  }
  return {};
}

void Interpreter::Engine::ClearRoots() {
  timers.clear();
  util.reset();
  state.prototypes.clear();
}

Interpreter::Interpreter(InterpreterOptions options, ProcessState& process, ProgramLog& log,
                         std::shared_ptr<HaltSwitch> halt)
    : options_(std::move(options)),
      process_(process),
      log_(log),
      halt_(std::move(halt)),
      engine_(std::make_unique<Engine>()) {
  if (!g_parent_runtime) throw std::logic_error("the JavaScript engine is not initialised");
  // The engine allows one context per thread, and the parent context owns this one.
  if (std::this_thread::get_id() == g_parent_thread) {
    throw std::logic_error("a job interpreter cannot run on the thread that initialised the engine");
  }
  Engine& e = *engine_;
  e.halt = halt_.get();
  e.state.job = this;
  e.state.owner = &e;
  // The engine takes its GC heap cap as 32 bits; the guard watches the whole limit.
  auto gc_cap = static_cast<uint32_t>(std::min<std::size_t>(options_.heap_limit_bytes, UINT32_MAX));
  e.cx = t_kept_context.Take();
  e.kept = e.cx != nullptr;
  if (!e.cx) {
    e.cx = JS_NewContext(gc_cap, g_parent_runtime);
    if (!e.cx) throw std::runtime_error("cannot create a JavaScript context");
    JS_SetNativeStackQuota(e.cx, kNativeStackQuota);
    if (!js::UseInternalJobQueues(e.cx) || !JS::InitSelfHostedCode(e.cx)) {
      JS_DestroyContext(e.cx);
      throw std::runtime_error("cannot create a JavaScript context");
    }
    JS_AddInterruptCallback(e.cx, &Engine::OnInterrupt);
  }
  JS_SetGCParameter(e.cx, JSGC_MAX_BYTES, gc_cap);
  JS_SetContextPrivate(e.cx, &e.state);
  e.heap.emplace(e.cx, options_.heap_limit_bytes);
  {
    std::lock_guard lock(halt_->mutex_);
    halt_->cx_ = e.cx;
    if (halt_->requested()) JS_RequestInterruptCallback(e.cx);  // halted before the context existed
  }
  JS::RealmOptions realm_options;
  e.global = std::make_unique<JS::PersistentRootedObject>(
      e.cx, JS_NewGlobalObject(e.cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, realm_options));
  if (!*e.global) throw std::runtime_error("cannot create the script's global object");
  // The global's class resolves the standard classes on their first use.
  e.realm.emplace(e.cx, *e.global);
}

Interpreter::~Interpreter() {
  Engine& e = *engine_;
  e.ClearRoots();
  e.global.reset();
  e.realm.reset();
  {
    std::lock_guard lock(halt_->mutex_);
    halt_->cx_ = nullptr;
  }
  e.heap.reset();
  // Either way the job's remaining finalizers run here, on this thread.
  if (e.ended_normally && CollectedClean(e.cx)) {
    JS_SetContextPrivate(e.cx, nullptr);
    t_kept_context.Keep(e.cx);
  } else {
    JS_DestroyContext(e.cx);
  }
}

void Interpreter::Prepare(const std::function<void(Binder&)>& install) {
  Engine& e = *engine_;
  JS::RootedObject global(e.cx, *e.global);
  Binder bind(e.cx, global);
  e.InstallConsole();
  if (!InstallModuleLoader(e.cx, global, *e.util, options_.module_folders)) {
    throw std::runtime_error("cannot install the module loader: " + TakeException(e.cx));
  }
  e.InstallTimers(bind);
  bind.Value("JobID", options_.job_id).Value("ConsoleFeedback", false);
  JS::RootedValue null_value(e.cx, JS::NullValue());
  if (!bind.ok() || !JS_DefineProperty(e.cx, global, "LastError", null_value, JSPROP_ENUMERATE)) {
    throw std::runtime_error("cannot install the state globals");
  }
  if (install) install(bind);
  if (!bind.ok()) throw std::runtime_error("cannot install the function library: " + TakeException(e.cx));
}

ScriptOutcome Interpreter::Check(const std::string& script_name, const std::string& source) {
  Engine& e = *engine_;
  JS::CompileOptions opts(e.cx);
  opts.setFileAndLine(script_name.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(e.cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return e.Failure();
  JS::RootedScript script(e.cx, JS::Compile(e.cx, opts, src));
  if (!script) return e.Failure();
  return {};
}

ScriptOutcome Interpreter::Run(const std::string& script_name, const std::string& source) {
  Engine& e = *engine_;
  JS::CompileOptions opts(e.cx);
  opts.setFileAndLine(script_name.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  ScriptOutcome top;
  JS::RootedValue rval(e.cx);
  JS::RootedScript script(e.cx);
  if (src.init(e.cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) {
    script = JS::Compile(e.cx, opts, src);
  }
  if (!script || !JS_ExecuteScript(e.cx, script, &rval)) {
    top = e.Failure();
  } else {
    js::RunJobs(e.cx);
    if (JS_IsExceptionPending(e.cx) || e.state.ended) top = e.Failure();
  }
  // A thrown top level leaves its timers pending; they still run. Anything that stops
  // the run itself stops the loop too.
  if (top.kind != ScriptOutcome::Kind::Ok && top.kind != ScriptOutcome::Kind::Exception) {
    e.timers.clear();
    return top;
  }
  ScriptOutcome loop = e.RunTimers();
  e.timers.clear();
  // A script that caught the engine's out-of-memory error did not finish normally.
  if (e.heap->exhausted()) return {ScriptOutcome::Kind::InternalError, e.heap->Text()};
  ScriptOutcome outcome = top.kind != ScriptOutcome::Kind::Ok ? top : loop;
  e.ended_normally = outcome.kind == ScriptOutcome::Kind::Ok;
  return outcome;
}

JobContext::Wake Interpreter::WaitUnlessHalted(SteadyClock::time_point until, int fd) {
  using namespace std::chrono;
  // The switch wakes the wait at once; the look at the registries every 200 ms covers
  // an interpreter that runs without the job runner's halt watcher.
  constexpr milliseconds kLook{200};
  if (halt_->wake_fd() < 0) return JobContext::WaitUnlessHalted(until, fd);
  for (;;) {
    if (halt_->requested() || process_.HaltRequested(options_.job_id)) return Wake::Halted;
    auto now = SteadyClock::now();
    if (now >= until) return Wake::Deadline;
    auto left = duration_cast<milliseconds>(until - now) + milliseconds(1);
    pollfd ready[2] = {{halt_->wake_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(ready, fd < 0 ? 1 : 2, static_cast<int>(std::min(left, kLook).count()));
    if (n > 0 && (ready[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) && fd >= 0) return Wake::Ready;
    if (n < 0 && errno != EINTR) return JobContext::WaitUnlessHalted(until, fd);
  }
}

bool Interpreter::InKeptContext() const { return engine_->kept; }

std::string Interpreter::CurrentJobID() const {
  Engine& e = *engine_;
  JS::RootedValue v(e.cx);
  std::string out;
  if (!JS_GetProperty(e.cx, *e.global, "JobID", &v) || !detail::ToText(e.cx, v, out))
    JS_ClearPendingException(e.cx);
  return out;
}

bool Interpreter::ConsoleFeedback() const {
  Engine& e = *engine_;
  JS::RootedValue v(e.cx);
  if (!JS_GetProperty(e.cx, *e.global, "ConsoleFeedback", &v)) {
    JS_ClearPendingException(e.cx);
    return false;
  }
  return JS::ToBoolean(v);
}

void Interpreter::SetLastError(const std::string& text) {
  Engine& e = *engine_;
  JS::RootedValue v(e.cx);
  if (!detail::NewString(e.cx, text, &v) || !JS_SetProperty(e.cx, *e.global, "LastError", v)) {
    JS_ClearPendingException(e.cx);
  }
}

}  // namespace ombrix::script
