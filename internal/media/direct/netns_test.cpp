// What reads this computer's network: the interface addresses and the multicast DNS resolver
// (against a small responder), inside a network namespace made for the test, so that no query
// ever leaves it.
#include "tests/testkit/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/media/direct/interfaces.h"
#include "internal/media/direct/mdns.h"
#include "tests/testkit/mdns_responder.h"

namespace velmora::media::direct {
namespace {

using namespace std::chrono_literals;

// A namespace holding a veth pair veth0 (10.231.N.1) <-> veth1 (10.231.N.2).
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testkit::Netns::Make("velmora-mdns-" + std::to_string(::getpid()));
    if (!made) GTEST_SKIP() << made.error().Message();
    netns_ = std::move(*made);
    const std::string net = "10.231." + std::to_string(::getpid() % 250 + 1) + ".";
    local_address_ = net + "1";
    responder_address_ = net + "2";
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
             {"addr", "add", local_address_ + "/24", "dev", "veth0"},
             {"addr", "add", responder_address_ + "/24", "dev", "veth1"},
             {"link", "set", "veth0", "up"},
             {"link", "set", "veth1", "up"},
             {"route", "add", "224.0.0.0/4", "dev", "veth0"}}) {
      const auto done = netns_->Ip(arguments);
      if (!done) GTEST_SKIP() << "could not make a veth pair: " << done.error().Message();
    }
  }
  bool Ip(std::vector<std::string> arguments) const { return netns_->Ip(arguments).has_value(); }
  void Run(const std::function<void()>& fn) const {
    const auto ran = netns_->Run(fn);
    ASSERT_TRUE(ran) << ran.error().Message();
  }

  std::unique_ptr<testkit::Netns> netns_;
  std::string local_address_;
  std::string responder_address_;
};

TEST_F(NetnsTest, InterfaceAddressesArePrivateIPv4AndUp) {
  // Next to the pair: a public address, an interface without multicast and one left down;
  // lo's 127.0.0.1 is not private either.
  ASSERT_TRUE(Ip({"addr", "add", "203.0.113.7/32", "dev", "veth0"}));
  ASSERT_TRUE(Ip({"link", "add", "veth2", "type", "veth", "peer", "name", "veth3"}) &&
              Ip({"link", "set", "veth2", "multicast", "off"}) &&
              Ip({"link", "set", "veth2", "up"}) &&
              Ip({"addr", "add", "172.20.0.1/32", "dev", "veth2"}) &&
              Ip({"addr", "add", "192.168.9.1/32", "dev", "veth3"}));
  Run([&] {
    const auto found = PrivateInterfaceAddresses();
    ASSERT_TRUE(found) << found.error().Message();
    std::vector<std::pair<std::string, bool>> seen;
    for (const LocalAddress& local : *found) {
      seen.emplace_back(FormatIPv4(local.address), local.multicast);
    }
    std::ranges::sort(seen);
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, bool>>{
                  {local_address_, true}, {responder_address_, true}, {"172.20.0.1", false}}));
  });
}

TEST_F(NetnsTest, ResolvesAndFiltersTheAnswer) {
  const auto responder = testkit::MdnsResponder::Start(
      *netns_, responder_address_, {{"viewer-1.local", "10.231.9.9"}, {"public.local", "8.8.8.8"}});
  ASSERT_TRUE(responder) << responder.error().Message();
  Run([&] {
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
    EXPECT_GE((*responder)->Questions(), 3);
  });
}

TEST_F(NetnsTest, RefusesOtherNamesAndNeedsAPrivateInterface) {
  Run([&] {
    EXPECT_FALSE(ResolveLocal("viewer.example.com", 100ms));
    ASSERT_TRUE(Ip({"link", "set", "veth0", "down"}) &&
                Ip({"link", "set", "veth1", "down"}));  // only lo left
    const auto resolved = ResolveLocal("viewer-1.local", 100ms);
    ASSERT_FALSE(resolved);
    EXPECT_NE(resolved.error().Message().find("no private IPv4 interface"), std::string::npos)
        << resolved.error().Message();
  });
}

}  // namespace
}  // namespace velmora::media::direct
