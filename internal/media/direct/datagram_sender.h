// Sends the DTLS layer's datagrams to the viewer over the selected pair's UDP socket, in as few
// system calls as the system allows: each run of equal datagrams (the last of a run may be
// shorter) goes as one segmented send (UDP GSO), and all runs of a batch go in one sendmmsg. A
// picture is some fifty datagrams of the same size, and sending them one by one cost more than
// everything else the direct path does with them.
//
// Sends may come from several threads at once; each batch goes out in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/fd_posix.h"
#include "internal/media/direct/address.h"
#include "internal/media/direct/datagrams.h"

namespace velmora::media::direct {

class DatagramSender {
 public:
  // Sends through a descriptor of its own for `socket` (a non-blocking UDP socket), which the
  // caller may close meanwhile.
  static base::Result<std::unique_ptr<DatagramSender>> Make(int socket, IPv4 address,
                                                            std::uint16_t port);

  // Best effort, as UDP is: a datagram the socket's buffer has no room for is dropped (the
  // layers above send it again). An error names a batch the system refused.
  base::Result<void> Send(Datagrams datagrams);

  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

 private:
  DatagramSender(base::Fd socket, IPv4 address, std::uint16_t port);
  base::Fd socket_;
  const IPv4 address_;
  const std::uint16_t port_;
  // Cleared when the system refuses segmented sends (an old kernel, or a route that cannot take
  // them); every datagram then goes as one message.
  std::atomic<bool> segmenting_{true};
};

}  // namespace velmora::media::direct
