#include "cmd/velmora-connect/startup.h"

#include <ostream>

#include "cmd/velmora-connect/json_output.h"
#include "cmd/velmora-connect/reach.h"
#include "internal/base/json_write.h"
#include "internal/service/control.h"

namespace velmora::connect {
namespace {

constexpr std::string_view kUsage = "usage: velmora-connect startup on|off|show [--json]\n";

int Show(const app& a, bool as_json) {
  const service::ServiceProps props = a.unitProps ? a.unitProps() : service::Props();
  std::string failure;
  if (props.error) {
    failure = "the service manager could not be asked";
  } else if (!props.installed) {
    failure = "the service is not installed";
  }
  if (!failure.empty()) {
    if (as_json) {
      json::Writer w = jsonWriter();
      w.BeginObject().Key("error").String(failure).EndObject();
      (void)writeJSONTo(*a.out, w);
    } else {
      *a.errOut << "error: " << failure << "\n" << std::flush;
    }
    return 1;
  }
  const auto state = props.properties.find("UnitFileState");
  const bool on = state != props.properties.end() && state->second == "enabled";
  if (as_json) {
    json::Writer w = jsonWriter();
    w.BeginObject().Key("on").Bool(on).EndObject();
    (void)writeJSONTo(*a.out, w);
  } else {
    *a.out << (on ? "velmora starts with this computer.\n"
                  : "velmora does not start with this computer.\n")
           << std::flush;
  }
  return 0;
}

}  // namespace

int startup(Args args, app a) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--json")) {
    *a.errOut << kUsage << std::flush;
    return 2;
  }
  const std::string& word = args[0];
  const bool as_json = args.size() == 2;
  if (word == "show") return Show(a, as_json);
  if (word != "on" && word != "off") {
    *a.errOut << kUsage << std::flush;
    return 2;
  }
  if (!a.isRoot) {
    *a.errOut << "error: this needs administrator rights. " << runAsAdmin("startup " + word) << "\n"
              << std::flush;
    return 1;
  }
  const bool on = word == "on";
  const auto switched = a.setStartAtBoot ? a.setStartAtBoot(on) : service::SetStartAtBoot(on);
  if (!switched) {
    // Text also with --json: the refusal is no result to read.
    *a.errOut << "error: " << switched.error().Message() << "\n" << std::flush;
    return 1;
  }
  return Show(a, as_json);
}

}  // namespace velmora::connect
