// The client of the Linux manager: one SOCK_SEQPACKET connection to the daemon, a request and
// its answer per operation.
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/fd_posix.h"
#include "internal/service/manager.h"
#include "internal/service/record_posix.h"

namespace velmora::service {
namespace {

// The largest request or answer; a record is far smaller.
constexpr std::size_t kMaxPacket = 64 * 1024;

base::Error SystemError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

std::string_view SystemText(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorInvalidServiceControl:
      return "The requested control is not valid for this service.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl:
      return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive:
      return "The service has not been started.";
    case kErrorProcessAborted:
      return "The process terminated unexpectedly.";
    case kErrorServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case kErrorServiceExists:
      return "The specified service already exists.";
    default:
      return {};
  }
}

}  // namespace

base::Error WinErrorOf(std::uint32_t code) {
  const std::string_view text = SystemText(code);
  return base::Error::WithPayload(
      text.empty() ? fmt::format("Windows error {}", code) : std::string(text), WinError{code});
}

std::uint32_t WinCode(const base::Error& err) {
  const WinError* found = base::As<WinError>(err);
  return found != nullptr ? found->code : 0;
}

struct Service::Connection {
  base::Fd socket;

  // One request and its answer's fields; a refusal comes back with its Windows code.
  base::Result<record::Fields> Call(std::string_view op, std::string_view name,
                                    record::Fields fields = {}) const {
    const std::string request = record::FormatMessage(
        {name.empty() ? std::string(op) : fmt::format("{} {}", op, name), std::move(fields)});
    if (request.size() > kMaxPacket) return base::Fail(WinErrorOf(kErrorInvalidParameter));
    if (::send(socket.Get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      return base::Fail(SystemError("ask the service manager", errno));
    }
    std::string answer(kMaxPacket, '\0');
    ssize_t got = -1;
    do {
      got = ::recv(socket.Get(), answer.data(), answer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return base::Fail(SystemError("read the service manager's answer", errno));
    if (got == 0) return base::Fail(base::Error("the service manager closed the connection"));
    answer.resize(static_cast<std::size_t>(got));
    auto message = record::ParseMessage(answer);
    if (!message) return base::Fail("the service manager's answer: {}", message.error());
    if (message->head == "ok") return std::move(message->fields);
    // "error <code> <text>"
    std::uint32_t code = 0;
    const std::string& head = message->head;
    if (head.starts_with("error ")) {
      const auto end = head.find(' ', 6);
      const std::string digits = head.substr(6, end == std::string::npos ? end : end - 6);
      code = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 10));
    }
    if (code == 0) return base::Fail("the service manager's answer: {}", head.substr(0, 80));
    return base::Fail(WinErrorOf(code));
  }
};

base::Result<ServiceManager> ServiceManager::Connect() {
  base::Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return base::Fail(SystemError("make a socket", errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kSocketPath.data(), kSocketPath.size());
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::Fail(SystemError("the service manager does not answer", errno));
  }
  auto connection = std::make_shared<Service::Connection>(Service::Connection{std::move(fd)});
  // The manager judges the caller once, at its first request.
  auto hello = connection->Call("hello", "");
  if (!hello) return base::Fail(hello.error());
  return ServiceManager(std::move(connection));
}

base::Result<Service> ServiceManager::Open(std::string_view name) const {
  auto answer = connection_->Call("open", name);
  if (!answer) return base::Fail(answer.error());
  return Service(connection_, std::string(name));
}

base::Result<Service> ServiceManager::Create(std::string_view name,
                                             const ServiceConfig& config) const {
  auto answer = connection_->Call("create", name, record::ConfigFields(config));
  if (!answer) return base::Fail(answer.error());
  return Service(connection_, std::string(name));
}

base::Result<std::vector<std::string>> ServiceManager::List() const {
  auto answer = connection_->Call("list", "");
  if (!answer) return base::Fail(answer.error());
  std::vector<std::string> names;
  for (const auto& [key, value] : *answer) {
    if (key != "services") continue;
    // Names hold no blank.
    std::string_view list = value;
    while (!list.empty()) {
      const auto blank = list.find(' ');
      if (blank != 0) names.emplace_back(list.substr(0, blank));
      if (blank == std::string_view::npos) break;
      list.remove_prefix(blank + 1);
    }
  }
  return names;
}

base::Result<ServiceStatus> Service::Query() const {
  auto answer = connection_->Call("query", name_);
  if (!answer) return base::Fail(answer.error());
  return record::StatusOf(*answer);
}

base::Result<ServiceConfig> Service::Config() const {
  auto answer = connection_->Call("config", name_);
  if (!answer) return base::Fail(answer.error());
  return record::ConfigOf(*answer);
}

base::Result<FailureActions> Service::QueryFailureActions() const {
  auto answer = connection_->Call("failure", name_);
  if (!answer) return base::Fail(answer.error());
  return record::FailureOf(*answer);
}

base::Result<std::vector<std::string>> Service::RequiredPrivileges() const {
  auto answer = connection_->Call("privileges", name_);
  if (!answer) return base::Fail(answer.error());
  return record::PrivilegesOf(*answer);
}

base::Result<void> Service::ChangeConfig(const ServiceConfig& config) {
  auto answer = connection_->Call("change", name_, record::ConfigFields(config));
  if (!answer) return base::Fail(answer.error());
  return {};
}

base::Result<void> Service::SetFailureActions(const FailureActions& actions) {
  auto answer = connection_->Call("set-failure", name_, record::FailureFields(actions));
  if (!answer) return base::Fail(answer.error());
  return {};
}

base::Result<void> Service::SetRequiredPrivileges(const std::vector<std::string>& names) {
  auto answer = connection_->Call("set-privileges", name_, record::PrivilegeFields(names));
  if (!answer) return base::Fail(answer.error());
  return {};
}

base::Result<void> Service::Start() {
  auto answer = connection_->Call("start", name_);
  if (!answer) return base::Fail(answer.error());
  return {};
}

base::Result<ServiceStatus> Service::Control(std::uint32_t control) {
  auto answer = connection_->Call("control", name_, {{"control", std::to_string(control)}});
  if (!answer) return base::Fail(answer.error());
  return record::StatusOf(*answer);
}

base::Result<void> Service::Delete() {
  auto answer = connection_->Call("delete", name_);
  if (!answer) return base::Fail(answer.error());
  return {};
}

}  // namespace velmora::service
