// velmora-msiexec: the Windows Installer on Linux, for the VNC screen server's package alone.
// Linux only; never shipped; installed at tightvnc::kInstallerPath.
//
//   msiexec /i PACKAGE [/quiet] [/norestart] [PROPERTY=VALUE ...]
//   msiexec /x PRODUCT-CODE [/quiet] [/norestart]
//
// /i reads the package description (package.h). Unless its exit code is 1603 it registers the
// server's service tvnserver (automatic start, the program with "-service" and the package's
// fault) through the service manager when SERVER_REGISTER_AS_SERVICE=1, starts it, and records
// the product in the registry under tightvnc::kProductsKey, as the system's installer records
// products; a failure undoes the service and ends with 1603. /x undoes both.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/service/cmdline.h"
#include "internal/service/manager.h"
#include "internal/tightvnc/setup.h"
#include "internal/winreg/registry.h"
#include "standin/velmora-msiexec/package.h"

namespace {

using namespace velmora;

constexpr int kInstallFailure = 1603;
constexpr int kUnknownProduct = 1605;
constexpr int kPackageOpenFailed = 1619;
constexpr int kPackageInvalid = 1620;
constexpr int kBadCommandLine = 1639;

int Fail(int code, const std::string& why) {
  std::fprintf(stderr, "msiexec: %s\n", why.c_str());
  return code;
}

std::string ProductKey(std::string_view code) {
  return std::string(tightvnc::kProductsKey) + "\\" + std::string(code);
}

// Stops the service if it runs and deletes it; a missing service is no error.
base::Result<void> RemoveService(const service::ServiceManager& manager) {
  auto svc = manager.Open(tightvnc::kServiceName);
  if (!svc) {
    if (service::WinCode(svc.error()) == service::kErrorServiceDoesNotExist) return {};
    return base::Fail(svc.error());
  }
  (void)svc->Control(service::kControlStop);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    const auto status = svc->Query();
    if (!status || status->state == service::kStateStopped) break;
    if (std::chrono::steady_clock::now() >= deadline) return base::Fail("the service did not stop");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (auto deleted = svc->Delete();
      !deleted && service::WinCode(deleted.error()) != service::kErrorServiceMarkedForDelete) {
    return deleted;
  }
  return {};
}

base::Result<void> RegisterAndStart(const service::ServiceManager& manager,
                                    const msiexec::Package& package) {
  service::ServiceConfig config;
  config.start_type = service::kStartAutomatic;
  config.display_name = "TightVNC Server";
  config.description = "The VNC screen server (stand-in: x11vnc on the console's display)";
  config.command_line = service::QuoteArg(package.program) + " -service";
  if (!package.fault.empty()) config.command_line += " --" + package.fault;
  auto svc = manager.Create(tightvnc::kServiceName, config);
  if (!svc && service::WinCode(svc.error()) == service::kErrorServiceExists) {
    svc = manager.Open(tightvnc::kServiceName);
    if (svc) {
      if (auto changed = svc->ChangeConfig(config); !changed) return changed;
    }
  }
  if (!svc) return base::Fail(svc.error());
  if (auto started = svc->Start();
      !started && service::WinCode(started.error()) != service::kErrorServiceAlreadyRunning) {
    return base::Fail("start the service: {}", started.error());
  }
  return {};
}

int Install(const std::string& path, const std::vector<std::string>& properties) {
  std::ifstream in(path);
  if (!in) return Fail(kPackageOpenFailed, "cannot open " + path);
  std::stringstream text;
  text << in.rdbuf();
  const auto package = msiexec::ParsePackage(text.str());
  if (!package) return Fail(kPackageInvalid, path + ": " + package.error().Message());
  if (package->exit_code == kInstallFailure) return Fail(kInstallFailure, "the package says so");

  bool as_service = false;
  for (const std::string& p : properties) as_service |= p == "SERVER_REGISTER_AS_SERVICE=1";
  if (as_service) {
    auto manager = service::ServiceManager::Connect();
    if (!manager) return Fail(kInstallFailure, manager.error().Message());
    if (auto done = RegisterAndStart(*manager, *package); !done) {
      (void)RemoveService(*manager);
      return Fail(kInstallFailure, done.error().Message());
    }
  }
  const winreg::Registry registry = winreg::Registry::Machine();
  auto key = registry.Create(ProductKey(package->product), winreg::Access::kWrite);
  base::Result<void> recorded =
      key ? key->Set(
                winreg::Value::String(std::string(tightvnc::kUpgradeCodeName), package->upgrade))
          : base::Result<void>(base::Fail(key.error()));
  if (recorded) recorded = key->Set(winreg::Value::String("LocalPackage", path));
  if (!recorded) return Fail(kInstallFailure, "record the product: " + recorded.error().Message());
  return package->exit_code;
}

int Uninstall(const std::string& code) {
  const winreg::Registry registry = winreg::Registry::Machine();
  if (!registry.Open(ProductKey(code), winreg::Access::kRead)) {
    return Fail(kUnknownProduct, "no product " + code + " is installed");
  }
  auto manager = service::ServiceManager::Connect();
  if (!manager) return Fail(kInstallFailure, manager.error().Message());
  if (auto removed = RemoveService(*manager); !removed) {
    return Fail(kInstallFailure, removed.error().Message());
  }
  if (auto deleted = registry.DeleteKey(ProductKey(code)); !deleted) {
    return Fail(kInstallFailure, deleted.error().Message());
  }
  return 0;
}

// The whole code for the caller, which a Linux exit status cannot hold (1603, 3010).
int Tell(int code) {
  if (const char* fd = std::getenv(std::string(tightvnc::kExitCodeFdVariable).c_str())) {
    const std::string text = std::to_string(code) + "\n";
    (void)!::write(std::atoi(fd), text.data(), text.size());
  }
  return code;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() < 2 || (args[0] != "/i" && args[0] != "/x")) {
    return Fail(kBadCommandLine, "usage: msiexec /i PACKAGE | /x PRODUCT-CODE [options]");
  }
  std::vector<std::string> properties;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "/quiet" || args[i] == "/norestart") continue;
    if (args[i].find('=') == std::string::npos)
      return Fail(kBadCommandLine, "unknown option " + args[i]);
    properties.push_back(args[i]);
  }
  return args[0] == "/i" ? Install(args[1], properties) : Uninstall(args[1]);
}

}  // namespace

int main(int argc, char** argv) {
  // The descriptor is the caller's alone: no service started from here inherits it.
  if (const char* fd = std::getenv(std::string(tightvnc::kExitCodeFdVariable).c_str())) {
    ::fcntl(std::atoi(fd), F_SETFD, FD_CLOEXEC);
  }
  return Tell(Run(std::vector<std::string>(argv + 1, argv + argc)));
}
