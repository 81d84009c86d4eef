// What reads this computer's network: the interface addresses and the multicast DNS resolver
// (against a small responder), inside a network namespace made for the test, so that no query
// ever leaves it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "internal/media/direct/interfaces.h"
#include "internal/media/direct/mdns.h"

namespace velmora::media::direct {
namespace {

using namespace std::chrono_literals;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A namespace holding a veth pair veth0 (10.231.N.1) <-> veth1 (10.231.N.2), removed on
// destruction.
class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {
    const std::string in = "ip -n " + name_ + " ";
    const int subnet = static_cast<int>(::getpid() % 250) + 1;
    const std::string net = "10.231." + std::to_string(subnet) + ".";
    made_ = run("ip netns add " + name_);
    ready_ = made_ && run(in + "link set lo up") &&
             run(in + "link add veth0 type veth peer name veth1") &&
             run(in + "addr add " + net + "1/24 dev veth0") &&
             run(in + "addr add " + net + "2/24 dev veth1") && run(in + "link set veth0 up") &&
             run(in + "link set veth1 up") && run(in + "route add 224.0.0.0/4 dev veth0");
    local_address_ = net + "1";
    responder_address_ = net + "2";
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  ~Namespace() {
    if (made_) run("ip netns del " + name_);
  }

  bool Ready() const { return ready_; }
  // Runs an ip(8) command inside the namespace.
  bool Ip(const std::string& arguments) const { return run("ip -n " + name_ + " " + arguments); }
  const std::string& LocalAddress() const { return local_address_; }
  const std::string& ResponderAddress() const { return responder_address_; }

  // Runs fn on a thread of its own that has entered the namespace.
  void Run(const std::function<void()>& fn) const {
    std::thread inside([&] {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const int entered = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      ASSERT_EQ(entered, 0) << std::strerror(errno);
      fn();
    });
    inside.join();
  }

 private:
  std::string name_;
  std::string local_address_;
  std::string responder_address_;
  bool made_ = false;
  bool ready_ = false;
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Answers A questions for the names it knows, to the asker's address and port, on the group
// joined over one interface. Made inside the namespace; serves on a thread of its own.
class Responder {
 public:
  Responder(const std::string& interface_address, std::map<std::string, IPv4> names)
      : names_(std::move(names)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_port = htons(kMdnsPort);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) == 0;
    ip_mreq join{};
    ::inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
    ::inet_pton(AF_INET, interface_address.c_str(), &join.imr_interface);
    bound_ = bound_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    serving_ = std::thread([this] { Serve(); });
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    stop_ = true;
    serving_.join();
    ::close(fd_);
  }

  bool Bound() const { return bound_; }
  int Questions() const { return questions_; }

 private:
  void Serve() {
    std::array<std::uint8_t, 1500> buffer{};
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t size = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &from_size);
      // Header, then one question: the name runs from byte 12 to its zero byte.
      if (size < 17 || (buffer[2] & 0x80) != 0) continue;
      ++questions_;
      std::string asked;
      std::size_t at = 12;
      while (at < static_cast<std::size_t>(size) && buffer[at] != 0) {
        if (!asked.empty()) asked.push_back('.');
        for (std::size_t i = 1; i <= buffer[at]; ++i) {
          asked.push_back(static_cast<char>(std::tolower(buffer[at + i])));
        }
        at += 1 + buffer[at];
      }
      const auto known = names_.find(asked);
      if (known == names_.end()) continue;
      std::vector<std::uint8_t> answer(buffer.begin(), buffer.begin() + 2);  // the asker's id
      put16(answer, 0x8400);
      put16(answer, 0);
      put16(answer, 1);
      put16(answer, 0);
      put16(answer, 0);
      answer.insert(answer.end(), buffer.begin() + 12, buffer.begin() + static_cast<long>(at) + 1);
      put16(answer, 1);
      put16(answer, 0x8001);
      answer.insert(answer.end(), {0, 0, 0, 120, 0, 4});
      answer.insert(answer.end(), known->second.begin(), known->second.end());
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
               from_size);
    }
  }

  std::map<std::string, IPv4> names_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_ = false;
  std::atomic<int> questions_ = 0;
  std::thread serving_;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    netns_ = std::make_unique<Namespace>("velmora-mdns-" + std::to_string(::getpid()));
    if (!netns_->Ready()) GTEST_SKIP() << "could not make a network namespace with a veth pair";
  }
  std::unique_ptr<Namespace> netns_;
};

TEST_F(NetnsTest, InterfaceAddressesArePrivateIPv4AndUp) {
  // Next to the pair: a public address, an interface without multicast and one left down;
  // lo's 127.0.0.1 is not private either.
  ASSERT_TRUE(netns_->Ip("addr add 203.0.113.7/32 dev veth0"));
  ASSERT_TRUE(netns_->Ip("link add veth2 type veth peer name veth3") &&
              netns_->Ip("link set veth2 multicast off") && netns_->Ip("link set veth2 up") &&
              netns_->Ip("addr add 172.20.0.1/32 dev veth2") &&
              netns_->Ip("addr add 192.168.9.1/32 dev veth3"));
  netns_->Run([&] {
    const auto found = PrivateInterfaceAddresses();
    ASSERT_TRUE(found) << found.error().Message();
    std::vector<std::pair<std::string, bool>> seen;
    for (const LocalAddress& local : *found) {
      seen.emplace_back(FormatIPv4(local.address), local.multicast);
    }
    std::ranges::sort(seen);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{netns_->LocalAddress(), true},
                                                               {netns_->ResponderAddress(), true},
                                                               {"172.20.0.1", false}}));
  });
}

TEST_F(NetnsTest, ResolvesAndFiltersTheAnswer) {
  netns_->Run([&] {
    const Responder responder(netns_->ResponderAddress(), {{"viewer-1.local", {10, 231, 9, 9}},
                                                           {"public.local", {8, 8, 8, 8}}});
    ASSERT_TRUE(responder.Bound());
    const auto resolved = ResolveLocal("Viewer-1.local", 2s);
    ASSERT_TRUE(resolved) << resolved.error().Message();
    EXPECT_EQ(*resolved, (IPv4{10, 231, 9, 9}));

    const auto public_answer = ResolveLocal("public.local", 300ms);
    ASSERT_FALSE(public_answer);
    EXPECT_NE(public_answer.error().Message().find("not private IPv4"), std::string::npos)
        << public_answer.error().Message();

    const auto started = std::chrono::steady_clock::now();
    const auto unknown = ResolveLocal("nobody.local", 200ms);
    EXPECT_FALSE(unknown);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_GE(responder.Questions(), 3);
  });
}

TEST_F(NetnsTest, RefusesOtherNamesAndNeedsAPrivateInterface) {
  netns_->Run([&] {
    EXPECT_FALSE(ResolveLocal("viewer.example.com", 100ms));
    ASSERT_TRUE(netns_->Ip("link set veth0 down") &&
                netns_->Ip("link set veth1 down"));  // only lo left
    const auto resolved = ResolveLocal("viewer-1.local", 100ms);
    ASSERT_FALSE(resolved);
    EXPECT_NE(resolved.error().Message().find("no private IPv4 interface"), std::string::npos)
        << resolved.error().Message();
  });
}

}  // namespace
}  // namespace velmora::media::direct
