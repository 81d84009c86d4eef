// Which addresses the direct path lets take part: private IPv4 only, and the candidate lines that
// carry them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::media::direct {

using IPv4 = std::array<std::uint8_t, 4>;

// True for a 4-byte IPv4 address, or a 16-byte IPv4-mapped IPv6 one, in 10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16 or 169.254.0.0/16. Any other length or address is not private.
bool privateIPv4(std::span<const std::uint8_t> address);

// Strict dotted-quad form: four decimal fields 0-255, no leading zeros, nothing around it.
std::optional<IPv4> ParseIPv4(std::string_view text);
std::string FormatIPv4(const IPv4& address);

// One ICE candidate line, "candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ <type> ...", with or without the SDP "a=" in front, its fields between single blanks
// as the stack reads them (trailing blanks and line ends do not count). What follows the type is
// kept as it stands.
struct Candidate {
  std::string foundation;
  std::uint32_t component = 0;
  std::string transport;  // lower case
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string type;
  std::string rest;

  // The line again, in the "candidate:..." form, with address possibly replaced.
  std::string Text() const;
};

base::Result<Candidate> ParseCandidate(std::string_view line);

enum class Admission {
  usable,   // UDP to a private IPv4 address
  resolve,  // UDP to a ".local" name: usable once resolved to a private IPv4 address
  refused,  // anything else
};

Admission Admit(const Candidate& candidate);

// Why a refused candidate takes no part, in one wording wherever it is refused.
base::Error Refusal(const Candidate& candidate);

// True for a multicast DNS host name: letters, digits, "-" and ".", ending in ".local" (any
// case), with something before it.
bool IsLocalName(std::string_view name);

}  // namespace velmora::media::direct
