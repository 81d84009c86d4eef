#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/media/direct/datagram_sender.h"

namespace velmora::media::direct {

namespace {

#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;
#endif

// The system's limits on one segmented send: 64 segments, and no more bytes than one UDP
// datagram could carry.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65507;
// sendmmsg takes at most this many messages per call.
constexpr std::size_t kMaxMessages = 1024;

// One message of the batch: datagrams [first, first + count), each of `segment` bytes but the
// last, which may be shorter.
struct Run {
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t segment = 0;
};

std::vector<Run> runsOf(Datagrams datagrams, bool segmenting) {
  std::vector<Run> runs;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const std::size_t size = datagrams[i].size();
    if (!runs.empty()) {
      Run& run = runs.back();
      const bool closed = datagrams[i - 1].size() < run.segment;  // a shorter one ends a run
      // An empty datagram would vanish inside a run, so it never joins one.
      if (segmenting && !closed && size > 0 && size <= run.segment && run.count < kMaxSegments &&
          bytes + size <= kMaxSegmentedBytes) {
        ++run.count;
        bytes += size;
        continue;
      }
    }
    runs.push_back({.first = i, .count = 1, .segment = size});
    bytes = size;
  }
  return runs;
}

}  // namespace

base::Result<std::unique_ptr<DatagramSender>> DatagramSender::Make(int socket, IPv4 address,
                                                                   std::uint16_t port) {
  base::Fd own(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  if (own.Get() < 0) {
    return base::Fail("taking the selected pair's socket: {}", std::strerror(errno));
  }
  return std::unique_ptr<DatagramSender>(new DatagramSender(std::move(own), address, port));
}

DatagramSender::DatagramSender(base::Fd socket, IPv4 address, std::uint16_t port)
    : socket_(std::move(socket)), address_(address), port_(port) {}

base::Result<void> DatagramSender::Send(Datagrams datagrams) {
  if (datagrams.empty()) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  std::memcpy(&to.sin_addr, address_.data(), address_.size());

  const bool segmenting = segmenting_.load(std::memory_order_relaxed);
  const std::vector<Run> runs = runsOf(datagrams, segmenting);
  std::vector<iovec> pieces(datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    pieces[i] = {.iov_base = const_cast<std::uint8_t*>(datagrams[i].data()),
                 .iov_len = datagrams[i].size()};
  }
  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::vector<Control> controls(runs.size());
  std::vector<mmsghdr> messages(runs.size());
  for (std::size_t m = 0; m < runs.size(); ++m) {
    const Run& run = runs[m];
    msghdr& header = messages[m].msg_hdr;
    header.msg_name = &to;
    header.msg_namelen = sizeof to;
    header.msg_iov = &pieces[run.first];
    header.msg_iovlen = run.count;
    if (run.count > 1) {
      header.msg_control = controls[m].bytes;
      header.msg_controllen = sizeof controls[m].bytes;
      cmsghdr* const control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(run.segment);
      std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
    }
  }

  std::size_t next = 0;
  while (next < messages.size()) {
    const std::size_t count = std::min(messages.size() - next, kMaxMessages);
    const int sent =
        ::sendmmsg(socket_.Get(), &messages[next], static_cast<unsigned>(count), MSG_DONTWAIT);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    const Run& refused = runs[next];
    if (refused.count > 1 && (error == EIO || error == EINVAL || error == ENOPROTOOPT)) {
      // No segmentation on this route: this batch and every later one go datagram by datagram.
      segmenting_.store(false, std::memory_order_relaxed);
      std::vector<std::span<const std::uint8_t>> rest(datagrams.begin() + refused.first,
                                                      datagrams.end());
      return Send(rest);
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      ++next;  // lost, as a full queue loses it
      continue;
    }
    return base::Fail("sending {} datagrams to the viewer: {}", datagrams.size() - refused.first,
                      std::strerror(error));
  }
  return {};
}

}  // namespace velmora::media::direct
