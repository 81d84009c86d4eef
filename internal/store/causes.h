// The link states that the tunnel reports and the failure causes with their sentences.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velmora::store {

inline constexpr std::string_view kLinkConnecting = "connecting";
inline constexpr std::string_view kLinkConnected = "connected";
inline constexpr std::string_view kLinkOffline = "offline";
inline constexpr std::string_view kLinkRevoked = "revoked";
inline constexpr std::string_view kLinkUpdateNeeded = "update_needed";
inline constexpr std::string_view kLinkTurnedOff = "turned_off";
inline constexpr std::string_view kLinkStopped = "stopped";

inline constexpr std::array<std::string_view, 7> kLinkStates = {
    kLinkConnecting,   kLinkConnected, kLinkOffline, kLinkRevoked,
    kLinkUpdateNeeded, kLinkTurnedOff, kLinkStopped};

bool KnownLinkState(std::string_view word);

// The sentence that explains a cause word to a person; "Unknown." for any other word.
std::string CauseSentence(std::string_view cause);
// Whether the word is one of the seventeen causes.
bool KnownCause(std::string_view cause);

}  // namespace velmora::store
