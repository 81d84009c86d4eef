#include "internal/errreport/reporter.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/errreport/address.h"
#include "internal/errreport/event.h"
#include "internal/errreport/http_poster.h"
#include "internal/errreport/platform.h"
#include "internal/errreport/scrub.h"

#ifndef VELMORA_REPORT_PROTOCOL
#define VELMORA_REPORT_PROTOCOL ""
#endif

namespace velmora::errreport {
namespace {

namespace asio = boost::asio;
using SystemTime = std::chrono::system_clock::time_point;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reports handed to the worker; shared with their tasks so that a task dropped with the
// worker still counts itself out.
struct Pending {
  mutable std::mutex mu;
  mutable std::condition_variable idle;
  int count = 0;
};

// Counts one report in flight for as long as it lives.
class InFlightToken {
 public:
  explicit InFlightToken(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {
    const std::scoped_lock lock(pending_->mu);
    ++pending_->count;
  }
  InFlightToken(InFlightToken&& other) noexcept = default;
  InFlightToken& operator=(InFlightToken&&) = delete;
  ~InFlightToken() {
    if (!pending_) return;
    const std::scoped_lock lock(pending_->mu);
    if (--pending_->count == 0) pending_->idle.notify_all();
  }

 private:
  std::shared_ptr<Pending> pending_;
};

// One post, given up after the time-out; every failure is ignored.
base::Task<void> PostOnce(std::shared_ptr<Poster> poster, PostRequest request,
                          std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    co_await (poster->Post(request) || timer.async_wait(asio::use_awaitable));
  } catch (...) {
  }
}

base::Task<void> PostCounted(std::shared_ptr<Poster> poster, PostRequest request,
                             std::chrono::milliseconds timeout, InFlightToken /*token*/) {
  co_await PostOnce(std::move(poster), std::move(request), timeout);
}

}  // namespace

struct Reporter::Impl {
  Impl(Endpoint endpoint, std::string version_text, std::string domain, std::string protocol_word,
       Options opts)
      : url(std::move(endpoint.url)),
        key(std::move(endpoint.key)),
        version(std::move(version_text)),
        production_domain(std::move(domain)),
        protocol(std::move(protocol_word)),
        poster(std::move(opts.poster)),
        clock(opts.clock ? std::move(opts.clock) : std::make_shared<const base::SystemClock>()),
        timeout(opts.timeout),
        env(std::move(opts.env)),
        scrubber(key, opts.hidden ? std::move(*opts.hidden) : Identity()) {}

  const std::string url;
  const base::Secret key;
  const std::string version;
  const std::string production_domain;
  const std::string protocol;
  const std::shared_ptr<Poster> poster;
  const std::shared_ptr<const base::Clock> clock;
  const std::chrono::milliseconds timeout;
  const proxychoice::EnvLookup env;
  const Scrubber scrubber;

  std::atomic<std::shared_ptr<const proxychoice::ProxyFunc>> proxy;
  const std::shared_ptr<Pending> pending = std::make_shared<Pending>();

  mutable std::mutex mu;  // place, last and the building of an event
  std::string place;
  std::unordered_map<std::string, SystemTime> last;

  // Declared last: stopped and destroyed first, while everything its tasks use still exists.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread worker;

  // Under mu. None when no event id can be made.
  std::optional<Event> BuildEvent(SystemTime time, std::string_view source, std::string type,
                                  const Fields& tags, std::string message,
                                  const Fields& extra) const {
    auto id = NewID();
    if (!id) return std::nullopt;
    Event event{.event_id = std::move(*id),
                .timestamp = time,
                .environment = place,
                .release = version,
                .type = std::move(type),
                .value = std::move(message),
                .tags = {{"os", "windows"},
                         {"arch", "amd64"},
                         {"source", std::string(source)},
                         {"version", version},
                         {"place", place}},
                .extra = {}};
    for (const auto& [name, value] : tags) {
      if (SensitiveKey(name)) continue;
      std::string clipped = scrubber.Clip(value, kTagLimit);
      const auto fixed = std::find_if(event.tags.begin(), event.tags.end(),
                                      [&](const auto& tag) { return tag.first == name; });
      if (fixed != event.tags.end()) {
        fixed->second = std::move(clipped);
      } else {
        event.tags.emplace_back(name, std::move(clipped));
      }
    }
    for (const auto& [name, value] : extra) {
      if (!SensitiveKey(name)) event.extra.emplace_back(name, scrubber.Clip(value, kExtraLimit));
    }
    return event;
  }

  // None when the event cannot be encoded.
  std::optional<PostRequest> Request(const Event& event) const {
    auto body = EncodeEvent(event);
    if (!body) return std::nullopt;
    const std::string lower = Lower(protocol);
    std::string auth =
        fmt::format("{} {}_version=7, {}_client=velmora-connect/{}, {}_key=", protocol, lower,
                    lower, version, lower);
    auth.append(key.View());
    PostRequest request{.url = url, .headers = {}, .body = std::move(*body), .proxy = {}};
    request.headers.push_back({"Content-Type", base::Secret(std::string_view("application/json"))});
    request.headers.push_back({"X-" + protocol + "-Auth", base::Secret::Take(auth)});
    const auto proxy_func = proxy.load();
    request.proxy = *proxy_func;
    return request;
  }

  std::optional<Event> PanicEvent(std::string_view source, std::string_view fault,
                                  std::string stack) const {
    std::string message = scrubber.Clip(fault, kMessageLimit);
    const std::scoped_lock lock(mu);
    return BuildEvent(clock->Now(), source, "panic", {}, std::move(message),
                      {{"stack", std::move(stack)}});
  }

  // Hands the post to the worker, counted in flight until it ends.
  void PostInBackground(const Event& event) {
    if (auto request = Request(event)) {
      asio::co_spawn(io, PostCounted(poster, std::move(*request), timeout, InFlightToken(pending)),
                     asio::detached);
    }
  }
};

Reporter::Reporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->worker = std::thread([io = &impl_->io] { io->run(); });
}

Reporter::~Reporter() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->worker.joinable()) impl_->worker.join();
}

void Reporter::Capture(std::string_view source, const base::Error& err, const Fields& tags,
                       const Fields& extra) {
  Impl& r = *impl_;
  std::string type = KindOf(err);
  std::string message = r.scrubber.Clip(err.Message(), kMessageLimit);
  std::optional<Event> event;
  {
    const std::scoped_lock lock(r.mu);
    const SystemTime now = r.clock->Now();
    std::string key = fmt::format("{}|{}|{}", source, type, message);
    if (const auto seen = r.last.find(key);
        seen != r.last.end() && now - seen->second < kRepeatWindow) {
      return;
    }
    if (r.last.size() >= kRememberedMost) r.last.clear();
    r.last.insert_or_assign(std::move(key), now);
    event = r.BuildEvent(now, source, std::move(type), tags, std::move(message), extra);
  }
  if (event) r.PostInBackground(*event);
}

void Reporter::Panicked(std::string_view source, const std::exception_ptr& fault) {
  PanickedWith(source, FaultText(fault), StackOf(fault));
}

void Reporter::Panicked(std::string_view source, std::string_view fault) {
  PanickedWith(source, fault, CurrentStack());
}

void Reporter::PanickedWith(std::string_view source, std::string_view fault, std::string stack) {
  Impl& r = *impl_;
  // A fault on the worker itself cannot wait for the worker.
  if (std::this_thread::get_id() == r.worker.get_id()) return;
  const std::optional<Event> event = r.PanicEvent(source, fault, std::move(stack));
  std::optional<PostRequest> request = event ? r.Request(*event) : std::nullopt;
  if (!request) return;
  std::promise<void> done;
  std::future<void> posted = done.get_future();
  asio::co_spawn(r.io, PostOnce(r.poster, std::move(*request), r.timeout),
                 [done = std::move(done)](const std::exception_ptr&) mutable { done.set_value(); });
  // Also returns when the worker is stopped and the task dropped (a broken promise).
  posted.wait();
}

void Reporter::TaskPanicked(std::string_view source, const std::exception_ptr& fault) {
  if (const std::optional<Event> event =
          impl_->PanicEvent(source, FaultText(fault), StackOf(fault))) {
    impl_->PostInBackground(*event);
  }
}

void Reporter::UseProxy(const proxychoice::ProxyURL* proxy) {
  impl_->proxy.store(
      std::make_shared<const proxychoice::ProxyFunc>(proxychoice::For(proxy, impl_->env)));
}

void Reporter::UseProxyFrom(ProxySource source) {
  auto func = [source = std::move(source), env = impl_->env](std::string_view request_url) {
    return proxychoice::For(source(), env)(request_url);
  };
  impl_->proxy.store(std::make_shared<const proxychoice::ProxyFunc>(std::move(func)));
}

void Reporter::SetServer(std::string_view server) {
  std::string place = PlaceOf(server, impl_->production_domain);
  const std::scoped_lock lock(impl_->mu);
  impl_->place = std::move(place);
}

std::string Reporter::Place() const {
  const std::scoped_lock lock(impl_->mu);
  return impl_->place;
}

int Reporter::InFlight() const {
  const std::scoped_lock lock(impl_->pending->mu);
  return impl_->pending->count;
}

void Reporter::Flush() const {
  Pending& pending = *impl_->pending;
  std::unique_lock lock(pending.mu);
  pending.idle.wait(lock, [&] { return pending.count == 0; });
}

std::unique_ptr<Reporter> New(std::string_view address, std::string_view version,
                              std::string_view server, Options options) {
  auto endpoint = ParseAddress(address);
  std::string protocol =
      options.protocol.empty() ? std::string(VELMORA_REPORT_PROTOCOL) : options.protocol;
  if (!endpoint && base::Is(endpoint.error(), ErrPlainHTTP)) {
    options.log.Warn("error reports are off", {{"error", endpoint.error()}});
  }
  if (!endpoint || protocol.empty()) return nullptr;
  if (!options.poster) options.poster = std::make_shared<HttpPoster>();
  const std::string domain = ProductionDomain(server);
  auto impl = std::make_unique<Reporter::Impl>(std::move(*endpoint), std::string(version), domain,
                                               std::move(protocol), std::move(options));
  impl->place = PlaceOf(server, domain);
  auto reporter = std::make_unique<Reporter>(std::move(impl));
  reporter->UseProxy(nullptr);
  return reporter;
}

namespace {
std::atomic<std::shared_ptr<Reporter>>& Current() {
  static std::atomic<std::shared_ptr<Reporter>> current;
  return current;
}
}  // namespace

std::shared_ptr<Reporter> CurrentReporter() { return Current().load(); }
void SetCurrentReporter(std::shared_ptr<Reporter> reporter) {
  Current().store(std::move(reporter));
}

void Capture(std::string_view source, const base::Error& err, const Fields& tags,
             const Fields& extra) {
  if (const auto reporter = CurrentReporter()) reporter->Capture(source, err, tags, extra);
}

void Panicked(std::string_view source, const std::exception_ptr& fault) {
  if (const auto reporter = CurrentReporter()) reporter->Panicked(source, fault);
}

void Panicked(std::string_view source, std::string_view fault) {
  if (const auto reporter = CurrentReporter()) reporter->Panicked(source, fault);
}

void SetServer(std::string_view server) {
  if (const auto reporter = CurrentReporter()) reporter->SetServer(server);
}

void Flush() {
  if (const auto reporter = CurrentReporter()) reporter->Flush();
}

base::PanicHook ReportTaskPanics(std::string source) {
  return [source = std::move(source)](std::exception_ptr fault, const base::Error& /*err*/) {
    if (const auto reporter = CurrentReporter()) reporter->TaskPanicked(source, fault);
  };
}

std::string FaultText(const std::exception_ptr& fault) {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "a fault that is not a standard exception";
}

std::string KindOf(const base::Error& err) {
  if (err.Payload().has_value()) return TypeName(err.Payload().type());
  if (err.IsJoin()) return "joined";
  if (!err.Wrapped().empty()) return "wrapped";
  return "error";
}

}  // namespace velmora::errreport
