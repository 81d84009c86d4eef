// Text rules of enrolment: the typed code, texts that come from the server, and texts made safe
// for printing or for sending.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::enrol {

// The Crockford base-32 alphabet: digits and capitals without I, L, O and U.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeLength = 9;

// The enrolment states that a server may report.
inline constexpr std::string_view kStateCreated = "created";
inline constexpr std::string_view kStateClaimed = "claimed";
inline constexpr std::string_view kStateConfirmed = "confirmed";
inline constexpr std::string_view kStateApproved = "approved";
inline constexpr std::string_view kStateExpired = "expired";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kStateRefused = "refused";
// Accepted wherever a state is read, beside the known set.
inline constexpr std::string_view kStateWaiting = "waiting";

inline constexpr std::array<std::string_view, 7> kKnownStates = {
    kStateCreated, kStateClaimed,   kStateConfirmed, kStateApproved,
    kStateExpired, kStateCancelled, kStateRefused};

// One of the known states or "waiting".
bool IsState(std::string_view state);
// "created", "claimed" or "confirmed": the enrolment still runs and has an expiry.
bool IsOpenState(std::string_view state);

// The code as typed, reduced to its 9 characters of the code alphabet; none when it is not a code.
std::optional<std::string> NormalizeCode(std::string_view typed);

// Checks a text from the server that will be shown: valid UTF-8, 1 to 64 characters, no control
// or bidirectional-formatting characters. The error begins with the label.
base::Result<void> CheckText(std::string_view label, std::string_view text);

// Replaces each run of invalid UTF-8 and each control or bidi character with "?".
std::string Printable(std::string_view text);

// Printable, trimmed, at most 64 characters; the fallback when nothing is left.
std::string CleanLocal(std::string_view text, std::string_view fallback);

}  // namespace velmora::enrol
