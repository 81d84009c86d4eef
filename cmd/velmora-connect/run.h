// The command run: the connector as the service velmora-connect when the service manager started
// it, else in the foreground until an interrupt or termination signal.
#pragma once

#include <string>
#include <vector>

#include "cmd/velmora-connect/app.h"

namespace velmora::connect {

int run(std::vector<std::string> args, app a);

struct ServiceRun {
  bool isService = false;  // the service manager started this process
  int code = 0;
};
// The run as the service; {false, 0} when the service manager did not start this process.
ServiceRun runAsService(const app& a);

int runForeground(const app& a);

}  // namespace velmora::connect
