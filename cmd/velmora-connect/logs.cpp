#include "cmd/velmora-connect/logs.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>

#include "internal/sessionlog/file.h"
#include "internal/sessionlog/handler.h"
#include "internal/sessionlog/text_handler.h"

namespace velmora::connect {
namespace {

constexpr std::string_view kServiceLog = "service.log";
constexpr std::string_view kSessionLog = "session.log";

RunLog Discard() {
  return {log::Logger::Discard(), [] {}};
}

// Text lines on a stream that other threads may log to as well.
sessionlog::LineSink StreamSink(std::ostream& out) {
  auto mu = std::make_shared<std::mutex>();
  return [&out, mu](std::string_view line) -> base::Result<void> {
    const std::lock_guard lock(*mu);
    out << line << std::flush;
    if (!out) return base::Fail(base::Error("the log line could not be written"));
    return {};
  };
}

std::shared_ptr<const log::Handler> Teed(std::shared_ptr<const log::Handler> text,
                                         std::shared_ptr<sessionlog::File> session) {
  auto session_handler =
      std::make_shared<sessionlog::Handler>(std::move(session), log::Level::kInfo);
  return std::make_shared<sessionlog::Tee>(std::vector<std::shared_ptr<const log::Handler>>{
      std::move(text), std::move(session_handler)});
}

}  // namespace

RunLog newWindowsServiceLogger(const store::Layout& layout) {
  const std::string dir = sessionlog::LogsDir(layout.Dir);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Discard();
  struct stat entry {};
  if (::lstat(dir.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) return Discard();
  auto service = sessionlog::File::OpenNamed(dir, kServiceLog);
  if (!service) return Discard();
  std::shared_ptr<const log::Handler> text =
      std::make_shared<sessionlog::TextHandler>(sessionlog::FileSink(*service), log::Level::kInfo);
  auto session = sessionlog::File::OpenNamed(dir, kSessionLog);
  if (!session) {
    const log::Logger alone(text);
    alone.Warn("the session log file cannot be written; events go to service.log only",
               {{"err", session.error()}});
    return {alone, [service = *service] { (void)service->Close(); }};
  }
  return {log::Logger(Teed(std::move(text), *session)), [service = *service, session = *session] {
            (void)session->Close();
            (void)service->Close();
          }};
}

RunLog newServiceLogger(std::ostream& out, std::string_view logs_directory) {
  std::shared_ptr<const log::Handler> text =
      std::make_shared<sessionlog::TextHandler>(StreamSink(out), log::Level::kInfo);
  const log::Logger alone(text);
  if (logs_directory.empty()) return {alone, [] {}};
  if (!std::filesystem::path(logs_directory).is_absolute()) {
    alone.Warn("the session log file is not written: LOGS_DIRECTORY is not an absolute path");
    return {alone, [] {}};
  }
  auto session = sessionlog::File::OpenNamed(logs_directory, kSessionLog);
  if (!session) {
    alone.Warn("the session log file cannot be written; events go to the journal only",
               {{"err", session.error()}});
    return {alone, [] {}};
  }
  return {log::Logger(Teed(std::move(text), *session)),
          [session = *session] { (void)session->Close(); }};
}

}  // namespace velmora::connect
