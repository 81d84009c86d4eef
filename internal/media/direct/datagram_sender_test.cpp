#include "internal/media/direct/datagram_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "internal/base/fd_posix.h"

namespace velmora::media::direct {
namespace {

using Bytes = std::vector<std::uint8_t>;

base::Fd udpSocket(std::uint16_t& port) {
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  const int wide = 4 << 20;
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
  socklen_t size = sizeof local;
  EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &size), 0);
  port = ntohs(local.sin_port);
  return fd;
}

// Every datagram that arrives within a short while, as it arrived.
std::vector<Bytes> receiveAll(int fd, std::size_t expected) {
  std::vector<Bytes> out;
  Bytes buffer(70000);
  while (out.size() < expected) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 2000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) break;
    out.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return out;
}

// Batches shaped like the DTLS layer's and around the system's limits on one segmented send:
// each must arrive as the same datagrams, in order, none merged or split.
TEST(DatagramSender, EveryBatchArrivesAsTheSameDatagramsInOrder) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
  };
  const auto repeat = [](std::size_t size, std::size_t times) {
    return std::vector<std::size_t>(times, size);
  };
  const auto join = [](std::vector<std::vector<std::size_t>> parts) {
    std::vector<std::size_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"one", {1200}},
      {"a picture: equal ones and a shorter last", join({repeat(1200, 53), {317}})},
      {"a shorter one in the middle ends the run", join({repeat(1200, 5), {800}, repeat(1200, 5)})},
      {"growing sizes", {100, 200, 300, 1200, 1200}},
      {"more than 64 segments", repeat(1000, 150)},
      {"more bytes than one datagram carries", repeat(1400, 60)},
      {"empty ones are kept", {1200, 0, 1200, 1200, 0}},
  };
  std::uint16_t to = 0;
  const base::Fd receiver = udpSocket(to);
  std::uint16_t from = 0;
  const base::Fd socket = udpSocket(from);
  auto sender = DatagramSender::Make(socket.Get(), IPv4{127, 0, 0, 1}, to);
  ASSERT_TRUE(sender) << sender.error().Message();

  std::uint8_t stamp = 0;
  for (const Case& c : cases) {
    std::vector<Bytes> sent;
    for (const std::size_t size : c.sizes) {
      Bytes datagram(size);
      for (auto& byte : datagram) byte = stamp++;
      sent.push_back(std::move(datagram));
    }
    const std::vector<std::span<const std::uint8_t>> batch(sent.begin(), sent.end());
    ASSERT_TRUE((*sender)->Send(batch)) << c.name;
    const std::vector<Bytes> arrived = receiveAll(receiver.Get(), sent.size());
    ASSERT_EQ(arrived.size(), sent.size()) << c.name;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(arrived[i], sent[i]) << c.name << ", datagram " << i;
    }
  }
}

// The sender holds a descriptor of its own: the agent may close its socket first.
TEST(DatagramSender, OutlivesTheDescriptorItWasMadeFrom) {
  std::uint16_t to = 0;
  const base::Fd receiver = udpSocket(to);
  std::uint16_t from = 0;
  base::Fd socket = udpSocket(from);
  auto sender = DatagramSender::Make(socket.Get(), IPv4{127, 0, 0, 1}, to);
  ASSERT_TRUE(sender);
  socket.Reset();
  const Bytes datagram(64, 7);
  const std::span<const std::uint8_t> batch[] = {datagram};
  ASSERT_TRUE((*sender)->Send(batch));
  EXPECT_EQ(receiveAll(receiver.Get(), 1), std::vector<Bytes>{datagram});
}

TEST(DatagramSender, RefusesWhatIsNoSocket) {
  EXPECT_FALSE(DatagramSender::Make(-1, IPv4{127, 0, 0, 1}, 9));
}

}  // namespace
}  // namespace velmora::media::direct
