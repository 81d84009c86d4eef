// A small multicast DNS responder for tests that behaves as common responders of browsers' names
// do: answers plain A questions for the names it knows, only ever to the group 224.0.0.251:5353
// (never to the asker's port), and ignores questions that ask for a unicast answer. It serves the
// group joined over one interface of a namespace.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "tests/testkit/netns.h"

namespace velmora::testkit {

class MdnsResponder {
 public:
  // names maps a host name (lower case) to the dotted IPv4 address it answers. The socket is made
  // inside netns and joins the group on the interface holding interface_address; the responder
  // serves on a thread of its own until destroyed. netns only has to outlive Start.
  static base::Result<std::unique_ptr<MdnsResponder>> Start(
      const Netns& netns, const std::string& interface_address,
      const std::map<std::string, std::string>& names);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Questions heard so far, answered, ignored or unknown.
  int Questions() const { return questions_; }

 private:
  using Address = std::array<std::uint8_t, 4>;
  MdnsResponder(base::Fd fd, std::map<std::string, Address> names);
  void Serve();

  const base::Fd fd_;
  const std::map<std::string, Address> names_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> questions_ = 0;
  std::thread serving_;
};

}  // namespace velmora::testkit
