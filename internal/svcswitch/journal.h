// The update journal's records, their JSON form and the checks a journal passes before a
// recovery acts on it; and the two recoveries that finish what a journal records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/svcswitch/switch.h"

namespace velmora::svcswitch {

// Services stopped (or switched) for an update, to be put back.
inline constexpr std::string_view kPhaseStop = "stop";
// A security check failed: the services stay stopped and disabled.
inline constexpr std::string_view kPhaseSecure = "secure";

struct JournalService {
  std::string Name{};
  bool Existed = false;
  bool Running = false;
  std::string Program{};  // left out of the JSON when empty
  friend bool operator==(const JournalService&, const JournalService&) = default;
};

struct Journal {
  std::string Phase{};
  std::vector<JournalService> Services{};
  friend bool operator==(const Journal&, const Journal&) = default;
};

// Indented by two spaces, no line feed after the closing brace.
std::string Marshal(const Journal& journal);

// Unknown keys are ignored; it must name only the system's services, each once, and carry one
// of the two phases.
base::Result<Journal> ParseJournal(std::string_view bytes);

// Each service that existed must name its program, lying directly in install_dir or in a
// direct subfolder of its "versions" folder. The phase is not looked at.
base::Result<void> ValidPrograms(std::string_view install_dir, std::string_view phase,
                                 const std::vector<JournalService>& services);

// Finishes a "stop" journal: every named service stopped, pointed back at its previous program
// (after check) and started again when it ran, or removed when it had not existed.
base::Result<void> Recover(Manager& m, std::string_view phase,
                           const std::vector<JournalService>& services, ProgramCheck check);
// Finishes a "secure" journal: every named service stopped and disabled.
base::Result<void> RecoverSecure(Manager& m, std::string_view phase,
                                 const std::vector<JournalService>& services);

}  // namespace velmora::svcswitch
