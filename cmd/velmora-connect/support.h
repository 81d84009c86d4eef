// support send --json: the network check posted to the server's support endpoint, which answers
// with a short reference for the user to read out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/velmora-connect/check.h"
#include "internal/proxychoice/proxy.h"

namespace velmora::connect {

// The reference, or the sentence that says why nothing was taken; exactly one is set.
struct supportAnswer {
  std::string ref;
  std::string error;
};

// What an answer of the support endpoint says: the reference when the report was taken (status
// 200 and a ref of 7 to 9 bytes that begins with "VL-" and passes the text check), else the
// sentence. body is at most the answer cap; cut when the answer held more.
supportAnswer answerOf(int status, std::string_view body, bool cut);

// The command's output line: {"ref":...} or {"error":...} and a newline.
std::string supportJSON(const supportAnswer& answer);

// One POST of the report, no redirect followed, the whole exchange within the record's reach
// bound, at most 4096 bytes of the answer read.
base::Task<supportAnswer> postSupport(const base::Context& ctx, std::string server,
                                      std::optional<proxychoice::ProxyURL> proxy,
                                      std::string device_id, const app& a,
                                      std::vector<CheckStep> steps);

// 0 with a reference, 1 with an error sentence, 2 usage.
base::Task<int> supportSend(Args args, app a, base::Context ctx);

}  // namespace velmora::connect
