// Rate limits of the service: the concurrency cap, the global token bucket and the
// per-client limiter of the login path.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "api/https_client_address.h"
#include "api/layers.h"

namespace ombrix::api {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// A counting semaphore whose waiters never time out.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  void Acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

// Holds a slot for one request, also when the rest of the chain throws.
class SlotHold {
 public:
  explicit SlotHold(Slots& slots) : slots_(slots) { slots_.Acquire(); }
  ~SlotHold() { slots_.Release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  Slots& slots_;
};

struct SharedBucket {
  explicit SharedBucket(TokenBucket b) : bucket(b) {}
  std::mutex mutex;
  TokenBucket bucket;
};

// One bucket per client key. Buckets that have refilled completely are swept out when
// the map has doubled since the last sweep, which keeps the cost per request constant.
class ClientBuckets {
 public:
  ClientBuckets(double rate, double capacity) : rate_(rate), capacity_(capacity) {}

  bool Take(const std::string& key, TimePoint now) {
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      if (buckets_.size() >= next_sweep_) Sweep(now);
      it = buckets_.emplace(key, TokenBucket(rate_, capacity_, now)).first;
    }
    return it->second.Take(now);
  }

 private:
  void Sweep(TimePoint now) {
    std::erase_if(buckets_, [&](auto& item) { return item.second.Full(now); });
    next_sweep_ = std::max<std::size_t>(kFirstSweep, 2 * buckets_.size());
  }

  static constexpr std::size_t kFirstSweep = 1024;
  const double rate_;
  const double capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, TokenBucket> buckets_;
  std::size_t next_sweep_ = kFirstSweep;
};

// "host:port" as a socket address is written ("[::1]:443" for IPv6).
std::string RemoteAddr(const Request& request) {
  if (request.remote_port.empty()) return request.remote_address;
  const bool v6 = request.remote_address.find(':') != std::string::npos;
  return (v6 ? "[" + request.remote_address + "]" : request.remote_address) + ":" + request.remote_port;
}

std::string TwoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

TokenBucket::TokenBucket(double rate, double capacity, TimePoint start)
    : rate_(rate > 0 ? rate : 0), capacity_(capacity), tokens_(capacity), last_(start) {}

double TokenBucket::TokensAt(TimePoint now) const {
  if (now <= last_) return tokens_;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  return std::min(capacity_, tokens_ + seconds * rate_);
}

bool TokenBucket::Take(TimePoint now) {
  tokens_ = TokensAt(now);
  last_ = std::max(last_, now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TokenBucket::Full(TimePoint now) const { return TokensAt(now) >= capacity_; }

// Integer arithmetic: 0.15 and 0.1 have no exact binary form, and a product just below a
// whole number would floor one too low.
int ConcurrencySlots(int ratelim) {
  const std::int64_t r = std::max(ratelim, 0);
  return static_cast<int>(std::max<std::int64_t>(1, r + r * 15 / 100));
}

int GlobalBucketCapacity(int ratelim) { return std::max(ratelim, 0) / 10; }

int PerClientBucketCapacity(double ratelimcp) {
  return std::isfinite(ratelimcp) ? static_cast<int>(std::clamp(std::floor(ratelimcp), 1.0, 1e9)) : 1;
}

Layer ConcurrencyCap(int ratelim) {
  auto slots = std::make_shared<Slots>(ConcurrencySlots(ratelim));
  return [slots](Context&, const Next& next) {
    SlotHold hold(*slots);
    next();
  };
}

Layer GlobalRateLimit(int ratelim, SteadyNow now) {
  auto shared =
      std::make_shared<SharedBucket>(TokenBucket(std::max(ratelim, 0), GlobalBucketCapacity(ratelim), now()));
  return [shared, now](Context& ctx, const Next& next) {
    bool admitted = false;
    {
      std::lock_guard lock(shared->mutex);
      admitted = shared->bucket.Take(now());
    }
    if (admitted) return next();
    ctx.errors.push_back("global rate-limit exceeded");
    ctx.response.Empty(429);
  };
}

std::string PerClientKey(const Request& request, bool proxed) { return ClientAddress(request, proxed); }

Layer PerClientLimiter(double ratelimcp, bool proxed, SteadyNow now) {
  auto buckets = std::make_shared<ClientBuckets>(ratelimcp, PerClientBucketCapacity(ratelimcp));
  const std::string limit = TwoDecimals(ratelimcp);
  return [buckets, limit, proxed, now](Context& ctx, const Next& next) {
    Headers& headers = ctx.response.headers;
    headers.Set("X-Rate-Limit-Limit", limit);
    headers.Set("X-Rate-Limit-Duration", "1");
    headers.Set("X-Rate-Limit-Request-Forwarded-For", ctx.request.headers.Get("X-Forwarded-For"));
    headers.Set("X-Rate-Limit-Request-Remote-Addr", RemoteAddr(ctx.request));
    if (buckets->Take(PerClientKey(ctx.request, proxed), now())) return next();
    ctx.response.status = 429;
    headers.Set("Content-Type", "text/plain; charset=utf-8");
    ctx.response.body = "You have reached maximum request limit.";
  };
}

}  // namespace ombrix::api
