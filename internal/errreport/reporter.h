// The process-wide error reporter: failures and crashes, made safe, posted to the
// error-tracking endpoint in the background, at most once per failure in 300 seconds.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/errreport/poster.h"
#include "internal/proxychoice/choice.h"
#include "internal/proxychoice/proxy.h"

namespace velmora::errreport {

using Fields = std::map<std::string, std::string, std::less<>>;
// Gives the proxy to use now (none for no stored proxy); read afresh for every report.
using ProxySource = std::function<std::optional<proxychoice::ProxyURL>()>;

// How long one report's post may take before it is given up.
inline constexpr std::chrono::milliseconds kPostTimeout{5000};
// A failure already reported is not reported again within this window.
inline constexpr std::chrono::seconds kRepeatWindow{300};
// The memory of reported failures is emptied when it holds this many.
inline constexpr std::size_t kRememberedMost = 200;
inline constexpr std::size_t kMessageLimit = 500;
inline constexpr std::size_t kTagLimit = 500;
inline constexpr std::size_t kExtraLimit = 2000;

struct Options {
  // Sends the reports; the program's HTTP client when empty.
  std::shared_ptr<Poster> poster;
  // The system clock when empty.
  std::shared_ptr<const base::Clock> clock;
  // Names to hide; this computer's host name and account name when not given.
  std::optional<std::vector<std::string>> hidden;
  std::chrono::milliseconds timeout = kPostTimeout;
  // The word that names the endpoint's protocol in its auth header; the build's when empty.
  std::string protocol;
  // The environment that decides the proxy when none is stored.
  proxychoice::EnvLookup env = proxychoice::ProcessEnv;
  // Where New says why reporting is off for an address it refuses on purpose.
  log::Logger log = log::Logger::Discard();
};

class Reporter {
 public:
  struct Impl;
  explicit Reporter(std::unique_ptr<Impl> impl);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  // Stops the worker: reports still pending are dropped and nothing runs afterwards.
  ~Reporter();

  // Reports a failure in the background unless it was reported in the last 300 seconds.
  // Never blocks on the network and never fails.
  void Capture(std::string_view source, const base::Error& err, const Fields& tags = {},
               const Fields& extra = {});
  // Reports a crash with the stack where it was thrown and waits for the post (bounded by the
  // time-out). For the catch at a task's boundary, which then rethrows.
  void Panicked(std::string_view source, const std::exception_ptr& fault);
  // The same for a fault known only by its text, with the current stack.
  void Panicked(std::string_view source, std::string_view fault);
  // Reports a fault that a task boundary turned into a failure, in the background like Capture
  // (the program goes on, so nothing waits), with no repeat suppression.
  void TaskPanicked(std::string_view source, const std::exception_ptr& fault);

  // The stored proxy, or none for the environment's proxy variables.
  void UseProxy(const proxychoice::ProxyURL* proxy);
  void UseProxy(const std::optional<proxychoice::ProxyURL>& proxy) {
    UseProxy(proxy ? &*proxy : nullptr);
  }
  // The proxy that source gives at each report; a failing source counts as no stored proxy.
  void UseProxyFrom(ProxySource source);

  // The place word follows the configured server.
  void SetServer(std::string_view server);
  std::string Place() const;

  // Reports handed to the worker by Capture that have not finished.
  int InFlight() const;
  // Waits until InFlight() is zero.
  void Flush() const;

 private:
  void PanickedWith(std::string_view source, std::string_view fault, std::string stack);

  std::unique_ptr<Impl> impl_;
};

// A reporter for the report address, or none when the address is not
// scheme://key@host/project or no protocol word is set. server is the build's default server:
// its parent domain is the production domain.
//
// Hardening: http is taken only for a loopback host, since the build's key (a secret: never
// logged, scrubbed from every report) would otherwise cross the network in the clear. Such an
// address turns reporting off with one warning through options.log, never silently.
std::unique_ptr<Reporter> New(std::string_view address, std::string_view version,
                              std::string_view server, Options options = {});

// The one reporter of the process; none until the entry sets it.
std::shared_ptr<Reporter> CurrentReporter();
void SetCurrentReporter(std::shared_ptr<Reporter> reporter);

// The same operations on CurrentReporter; nothing when there is none.
void Capture(std::string_view source, const base::Error& err, const Fields& tags = {},
             const Fields& extra = {});
void Panicked(std::string_view source, const std::exception_ptr& fault);
void Panicked(std::string_view source, std::string_view fault);
void SetServer(std::string_view server);
void Flush();

// A hook for the task boundary (base::SetPanicHook): every task's panic is reported through
// CurrentReporter under source.
base::PanicHook ReportTaskPanics(std::string source);

// The text of a caught fault: what() of a standard exception, else a fixed phrase.
std::string FaultText(const std::exception_ptr& fault);

// Runs body; a fault that escapes it is reported through CurrentReporter and rethrown unchanged.
template <typename Body>
decltype(auto) Guard(std::string_view source, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    Panicked(source, std::current_exception());
    throw;
  }
}

// The kind of an error as reports name it: its payload's type, else whether it wraps or joins.
std::string KindOf(const base::Error& err);

}  // namespace velmora::errreport
