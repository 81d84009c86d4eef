// The hub's decisions as plain functions of their inputs: whether the own capture is offered, on
// which desktop the screen helper starts, and which failed starts are worth an error report.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::winscreen {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kDesktopDefault = "default";
inline constexpr std::string_view kDesktopWinlogon = "winlogon";

// How long a failed start keeps the own capture off.
inline constexpr std::chrono::seconds kFailureHold{300};

// True only when the programs are installed, the launcher runs, the server answered screen/1,
// and no start failed within the last 300 s (exactly 300 s counts as passed). A zero failed_at
// means no start has failed.
bool Offer(bool installed, bool launcher_up, bool link_no_media, WallTime failed_at, WallTime now);

// Nobody signed in at the console is no fault; every other failed start is.
bool Reportable(std::string_view word);

// The desktop asked for when there is one; else the console user's own, or the sign-in screen
// when nobody is signed in.
std::string Plan(std::string_view asked, bool user_signed_in);

}  // namespace velmora::winscreen
