#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "tests/testkit/proxies.h"

extern char** environ;

namespace velmora::testkit {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool Accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::string TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-proxy-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// One start on the given port. The folder stays the caller's unless the start succeeds.
base::Result<ProxyProcess> SpawnOnce(std::vector<std::string> args, std::uint16_t port,
                                     const std::string& folder) {
  const std::string log = folder + "/output.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail("start {}: error {}", args[0], rc);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const bool accepts = Accepts(port);
    // Looked at after a connection too: one that the ended program did not take came from
    // another process on the port. A reaped process is never signalled.
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::ifstream in(log);
      const std::string output((std::istreambuf_iterator<char>(in)), {});
      return base::Fail("{} ended at start: {}", args[0], output);
    }
    if (accepts) return ProxyProcess(pid, port, folder);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return base::Fail("{} does not listen on port {}", args[0], port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The free port may be taken by another process before the proxy binds it; the proxy then ends
// at start and is started again on another port.
base::Result<ProxyProcess> Spawn(
    const std::function<std::vector<std::string>(const std::string& folder, std::uint16_t port)>&
        args) {
  const std::string folder = TempFolder();
  if (folder.empty()) return base::Fail("make a folder for a proxy");
  std::optional<base::Error> failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint16_t port = FreePort();
    auto process = SpawnOnce(args(folder, port), port, folder);
    if (process) return process;
    failure = process.error();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return base::Fail(*failure);
}

}  // namespace

ProxyProcess::ProxyProcess(int pid, std::uint16_t port, std::string folder)
    : pid_(pid), port_(port), folder_(std::move(folder)) {}

ProxyProcess::ProxyProcess(ProxyProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      folder_(std::exchange(other.folder_, {})) {}

ProxyProcess::~ProxyProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

base::Result<ProxyProcess> StartTinyproxy(const std::vector<std::uint16_t>& connect_ports,
                                          const std::optional<Login>& login) {
  return Spawn([&](const std::string& folder, std::uint16_t port) -> std::vector<std::string> {
    std::ofstream conf(folder + "/tinyproxy.conf", std::ios::trunc);
    conf << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
         << "MaxClients 20\nLogLevel Info\n";
    if (getuid() == 0) conf << "User nobody\nGroup nogroup\n";
    for (const std::uint16_t p : connect_ports) conf << "ConnectPort " << p << "\n";
    if (login) conf << "BasicAuth " << login->user << " " << login->password << "\n";
    return {"tinyproxy", "-d", "-c", folder + "/tinyproxy.conf"};
  });
}

base::Result<ProxyProcess> StartMicrosocks(const std::optional<Login>& login) {
  return Spawn([&](const std::string& /*folder*/, std::uint16_t port) {
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (login) args.insert(args.end(), {"-u", login->user, "-P", login->password});
    return args;
  });
}

}  // namespace velmora::testkit
