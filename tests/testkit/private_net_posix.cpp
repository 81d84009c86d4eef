#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/testkit/private_net.h"

namespace velmora::testkit {

base::Result<std::unique_ptr<PrivateNet>> PrivateNet::Make(std::string name) {
  auto netns = Netns::Make(std::move(name));
  if (!netns) return base::Fail(netns.error());
  auto net = std::unique_ptr<PrivateNet>(new PrivateNet);
  net->netns_ = std::move(*netns);
  std::string folder = (std::filesystem::temp_directory_path() / "velmora-etc-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return base::Fail("make a folder for the namespace's files: {}", std::strerror(errno));
  }
  net->folder_ = folder;
  return net;
}

PrivateNet::~PrivateNet() {
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

base::Result<void> PrivateNet::Run(std::string_view hosts, std::string_view resolv,
                                   const std::function<void()>& fn) const {
  for (const auto& [name, text] : {std::pair{"hosts", hosts}, std::pair{"resolv.conf", resolv}}) {
    std::ofstream(folder_ + "/" + name) << text;
  }
  std::optional<base::Error> failure;
  auto ran = netns_->Run([&] {
    // Only this thread leaves the machine's mount namespace, and nothing mounted here is seen
    // outside it: without both, nothing is mounted.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = base::Errorf("a mount namespace of its own: {}", std::strerror(errno));
      return;
    }
    for (const char* name : {"hosts", "resolv.conf"}) {
      const std::string from = folder_ + "/" + name;
      const std::string to = std::string("/etc/") + name;
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        failure = base::Errorf("bind {} over {}: {}", from, to, std::strerror(errno));
        return;
      }
    }
    fn();
  });
  if (!ran) return base::Fail(ran.error());
  if (failure) return base::Fail(*failure);
  return {};
}

base::Result<base::Fd> SilentNameServer() {
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return base::Fail("a UDP socket: {}", std::strerror(errno));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(53);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    return base::Fail("bind 127.0.0.1:53: {}", std::strerror(errno));
  }
  return fd;
}

}  // namespace velmora::testkit
