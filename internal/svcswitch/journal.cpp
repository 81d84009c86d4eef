#include "internal/svcswitch/journal.h"

#include <map>
#include <set>

#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/json_write.h"
#include "internal/svcswitch/winpath.h"

namespace velmora::svcswitch {
namespace {

// Read the way the journal's first writers read it: keys in any case, the last of a repeated
// key counts, unknown keys pass.
constexpr json::FieldsOptions kLenient{.match = json::KeyMatch::kFoldCase,
                                       .unknown = json::UnknownKeys::kIgnore};

base::Error Damaged(const base::Error& err) {
  return base::Errorf("the update journal is damaged: {}", err);
}

bool KnownService(std::string_view name) {
  return name == kLauncherService || name == kConnectorService;
}

std::vector<Target> TargetsOf(const std::vector<JournalService>& services) {
  std::vector<Target> targets;
  for (const JournalService& s : services) targets.push_back({.Name = s.Name});
  return targets;
}

}  // namespace

std::string Marshal(const Journal& journal) {
  json::Writer w({.indent = true});
  w.BeginObject().Key("phase").String(journal.Phase).Key("services").BeginArray();
  for (const JournalService& s : journal.Services) {
    w.BeginObject().Key("name").String(s.Name).Key("existed").Bool(s.Existed);
    w.Key("running").Bool(s.Running);
    if (!s.Program.empty()) w.Key("program").String(s.Program);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish().value();
}

base::Result<Journal> ParseJournal(std::string_view bytes) {
  const auto value = json::Parse(bytes, {.duplicates = json::Duplicates::kLastWins});
  if (!value) return base::Fail(Damaged(value.error()));
  Journal journal;
  std::optional<json::Value> services;
  json::Fields fields(kLenient);
  fields.Add("phase", &journal.Phase).Add("services", &services);
  if (auto ok = fields.Decode(*value); !ok) return base::Fail(Damaged(ok.error()));
  if (services && !services->IsArray()) {
    return base::Fail(Damaged(json::TypeFault(json::Type::kArray, *services)));
  }
  if (services) {
    for (const json::Value& item : services->Items()) {
      JournalService s;
      json::Fields entry(kLenient);
      entry.Add("name", &s.Name).Add("existed", &s.Existed).Add("running", &s.Running);
      entry.Add("program", &s.Program);
      if (auto ok = entry.Decode(item); !ok) return base::Fail(Damaged(ok.error()));
      journal.Services.push_back(std::move(s));
    }
  }
  if (journal.Services.empty()) {
    return base::Fail(base::Error("the update journal names no service"));
  }
  if (journal.Phase != kPhaseStop && journal.Phase != kPhaseSecure) {
    return base::Fail("the update journal has an unknown phase {:?}", journal.Phase);
  }
  // Only the system's own services may be stopped, re-registered or removed from a journal.
  std::set<std::string> seen;
  for (const JournalService& s : journal.Services) {
    if (!KnownService(s.Name)) {
      return base::Fail("the update journal names the service {:?}, which is not velmora's",
                        s.Name);
    }
    if (!seen.insert(s.Name).second) {
      return base::Fail("the update journal names the service {:?} twice", s.Name);
    }
  }
  return journal;
}

base::Result<void> ValidPrograms(std::string_view install_dir, std::string_view /*phase*/,
                                 const std::vector<JournalService>& services) {
  const std::string root = trimSeparators(install_dir);
  const std::string versions = joinPath(root, "versions");
  for (const JournalService& s : services) {
    if (!s.Existed) continue;
    // A service that existed runs some program; a journal without it would have recover
    // register the service with nothing to run.
    if (s.Program.empty()) {
      return base::Fail("the update journal names {:?} without its program", s.Name);
    }
    const auto [folder, file] = splitWin(s.Program);
    if (file.empty() || isUNC(s.Program) || hasDotOrEmptySegment(s.Program)) {
      return base::Fail("the update journal names {:?}, which is not a program of this install",
                        s.Program);
    }
    if (!samePath(folder, root) && !samePath(splitWin(folder).first, versions)) {
      return base::Fail(
          "the update journal names {:?}, which is outside the install folder's versions",
          s.Program);
    }
  }
  return {};
}

base::Result<void> Recover(Manager& m, std::string_view /*phase*/,
                           const std::vector<JournalService>& services, ProgramCheck check) {
  std::map<std::string, Info> before;
  for (const JournalService& s : services) {
    before[s.Name] = {.Exists = s.Existed, .Running = s.Running, .Program = s.Program};
  }
  Switch sw = Switch::Rebuilt(m, TargetsOf(services), std::move(before), std::move(check));
  return sw.Restore();
}

base::Result<void> RecoverSecure(Manager& m, std::string_view /*phase*/,
                                 const std::vector<JournalService>& services) {
  Switch sw = Switch::Rebuilt(m, TargetsOf(services), {}, {});
  return sw.Disable();
}

}  // namespace velmora::svcswitch
