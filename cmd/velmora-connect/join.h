// join: links this computer to an account with the code the panel gives, by a signed enrolment,
// and restarts the connector service to hold the link.
#pragma once

#include <string>
#include <string_view>

#include "cmd/velmora-connect/app.h"
#include "cmd/velmora-connect/dispatch.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::connect {

inline const base::Error ErrCodeMissing("the code is missing");

// Exit codes of join besides 0, 1 and 2.
inline constexpr int kJoinNotConfirmed = 3;
inline constexpr int kJoinRefused = 4;
inline constexpr int kJoinExpired = 5;
inline constexpr int kJoinUpdateNeeded = 6;
inline constexpr int kJoinServiceNotStarted = 7;
inline constexpr int kJoinStopped = 130;

struct JoinArgs {
  std::string code;  // as typed
  std::string server;
  std::string codeFile;
  bool codeFileGiven = false;
  std::string expectedHost;
  bool expectedHostGiven = false;
  bool yes = false;
};

// The errors are plain texts; a missing code is ErrCodeMissing.
base::Result<JoinArgs> parseJoinArgs(const Args& args);
// Never reads anything on this system.
base::Result<std::string> readCodeFile(std::string_view path);
// The usage text after an argument error; the example host follows the build's default server.
std::string joinUsage(std::string_view defaultServer);
// The host of a server address in its written form, with its port when it has one.
std::string serverHost(std::string_view server);

// The command; ctx ends at an interrupt or termination signal.
base::Task<int> join(Args args, app a, base::Context ctx);

}  // namespace velmora::connect
