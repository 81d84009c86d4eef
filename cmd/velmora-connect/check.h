// check [--json]: whether this computer reaches its server from this network, in four steps.
#pragma once

#include <string>
#include <vector>

#include "cmd/velmora-connect/dispatch.h"
#include "internal/base/json_write.h"

namespace velmora::connect {

struct CheckStep {
  std::string ID;  // "internet", "dns", "reach" or "proxy"
  bool OK = false;
  std::string Text;  // the sentence shown
};

struct checkResult {
  std::string Version;
  std::vector<CheckStep> Steps;  // the four steps, in that order
};

// The build's default server through the environment's proxy; never fails. Every network wait is
// bounded by the record's limits and ends with ctx.
base::Task<checkResult> networkCheck(const base::Context& ctx, const app& a);

// {"id":..,"ok":..,"text":..} members in that order.
void writeStep(json::Writer& writer, const CheckStep& step);

// 0 whatever the steps found, 2 usage.
base::Task<int> check(Args args, app a, base::Context ctx);

}  // namespace velmora::connect
