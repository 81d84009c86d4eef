// This computer's own addresses that may take part in the direct path: private IPv4 ones only.
#pragma once

#include <vector>

#include "internal/base/error.h"
#include "internal/media/direct/address.h"

namespace velmora::media::direct {

struct LocalAddress {
  IPv4 address;
  bool multicast = false;  // the interface takes multicast (multicast DNS can ask on it)
};

// The private IPv4 addresses of the interfaces that are up, one entry per interface and address,
// in the system's order.
base::Result<std::vector<LocalAddress>> PrivateInterfaceAddresses();

}  // namespace velmora::media::direct
