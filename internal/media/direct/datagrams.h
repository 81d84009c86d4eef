// What the direct path's layers hand down to the wire: the datagrams (SCTP packets, DTLS records)
// that one call produced, in order, so that the layer below can send them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velmora::media::direct {

using Datagrams = std::span<const std::span<const std::uint8_t>>;

// Datagrams kept back to go down together, their bytes in one buffer: once it has grown, keeping
// one more costs no allocation.
class DatagramBuffer {
 public:
  void Append(std::span<const std::uint8_t> datagram) {
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    End();
  }
  // For a datagram written in place at the end of Bytes(): End marks where it stops.
  std::vector<std::uint8_t>& Bytes() { return bytes_; }
  void End() { ends_.push_back(bytes_.size()); }

  bool Empty() const { return ends_.empty(); }
  std::size_t Size() const { return bytes_.size(); }
  // The datagrams kept, valid until the buffer next changes.
  Datagrams View() {
    views_.clear();
    std::size_t begin = 0;
    for (const std::size_t end : ends_) {
      views_.emplace_back(bytes_.data() + begin, end - begin);
      begin = end;
    }
    return views_;
  }
  void Clear() {
    bytes_.clear();
    ends_.clear();
  }
  void Swap(DatagramBuffer& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;  // where each datagram ends
  std::vector<std::span<const std::uint8_t>> views_;
};

// A handler of the datagrams one by one, for the places that have no use for the batch.
template <typename Each>
auto OneByOne(Each each) {
  return [each = std::move(each)](Datagrams datagrams) {
    for (const std::span<const std::uint8_t> datagram : datagrams) each(datagram);
  };
}

}  // namespace velmora::media::direct
