#include "internal/launchproto/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "internal/base/json_quote.h"
#include "internal/base/json_write.h"
#include "internal/winacl/sid.h"

namespace velmora::launchproto {
namespace {

using base::Error;
using base::Fail;

constexpr std::array<std::string_view, 10> kWords = {
    "bad_request", "no_session", "no_user", "no_token", "no_helper",
    "spawn",       "stopped",    "exit",    "session",  "desktop"};

constexpr std::array<std::string_view, 6> kEventKeys = {"ev",      "pid",  "session",
                                                        "desktop", "word", "code"};
constexpr std::array<std::string_view, 3> kRequestKeys = {"op", "pipe", "desktop"};

bool KnownWord(std::string_view word) {
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

Result<std::string> Line(json::Writer& writer) {
  auto text = writer.Finish();
  if (!text) return Fail(text.error());
  if (text->size() > kMaxJSON) return Fail(Error("message too long"));
  *text += '\n';
  return text;
}

// The member of the allowed set that this kind of event does not take, if any is present.
std::optional<std::string_view> Extra(const Fields& fields,
                                      std::initializer_list<std::string_view> takes) {
  for (std::string_view key : kEventKeys) {
    if (fields.contains(key) && std::find(takes.begin(), takes.end(), key) == takes.end()) {
      return key;
    }
  }
  return std::nullopt;
}

Result<Event> ParseStarted(const Fields& fields) {
  if (auto extra = Extra(fields, {"ev", "pid", "session", "desktop"})) {
    return Fail("started does not take {}", *extra);
  }
  Event event{.ev = "started"};
  auto pid = Num(fields, "pid");
  if (!pid || *pid == 0) return Fail(Error("started needs a pid"));
  event.pid = *pid;
  auto session = Num(fields, "session");
  if (!session) return Fail(session.error());
  event.session = *session;
  auto desktop = Str(fields, "desktop");
  if (!desktop || !ValidDesktop(*desktop)) return Fail(Error("unknown desktop"));
  event.desktop = std::move(*desktop);
  return event;
}

Result<Event> ParseEnded(const Fields& fields, std::string ev) {
  const bool failed = ev == "failed";
  const auto extra =
      failed ? Extra(fields, {"ev", "word"}) : Extra(fields, {"ev", "word", "code", "desktop"});
  if (extra) return Fail("{} does not take {}", ev, *extra);
  Event event{.ev = std::move(ev)};
  if (fields.contains("code")) {
    auto code = Num(fields, "code");
    if (!code) return Fail(code.error());
    event.code = *code;
  }
  auto word = Str(fields, "word");
  if (!word || !KnownWord(*word)) return Fail(Error("unknown word"));
  event.word = std::move(*word);
  if (fields.contains("desktop") != (event.word == "desktop")) {
    return Fail(Error("desktop goes with the word desktop, and only with it"));
  }
  if (fields.contains("desktop")) {
    auto desktop = Str(fields, "desktop");
    if (!desktop || !ValidDesktop(*desktop)) return Fail(Error("unknown desktop"));
    event.desktop = std::move(*desktop);
  }
  return event;
}

}  // namespace

Result<std::string> Encode(const Request& request) {
  json::Writer writer;
  writer.BeginObject().Key("op").String(request.op);
  if (!request.pipe.empty()) writer.Key("pipe").String(request.pipe);
  if (!request.desktop.empty()) writer.Key("desktop").String(request.desktop);
  writer.EndObject();
  return Line(writer);
}

Result<std::string> Encode(const Event& event) {
  json::Writer writer;
  writer.BeginObject().Key("ev").String(event.ev);
  if (event.pid != 0) writer.Key("pid").Uint(event.pid);
  if (event.session != 0) writer.Key("session").Uint(event.session);
  if (!event.desktop.empty()) writer.Key("desktop").String(event.desktop);
  if (!event.word.empty()) writer.Key("word").String(event.word);
  if (event.code != 0) writer.Key("code").Uint(event.code);
  writer.EndObject();
  return Line(writer);
}

Result<Fields> ParseFields(std::string_view line, std::span<const std::string_view> allowed) {
  Fields seen;
  json::ParseOptions options{
      // Repeats and unknown keys are judged here, in the order the keys come.
      .duplicates = json::Duplicates::kLastWins,
      .require_object = true,
      .on_key = [&](std::string_view key) -> std::optional<Error> {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
          return Error(fmt::format("unknown field {}", json::Quote(key, json::Escape::kMinimal)));
        }
        if (!seen.try_emplace(std::string(key)).second) {
          return Error(fmt::format("field {} twice", json::Quote(key, json::Escape::kMinimal)));
        }
        return std::nullopt;
      },
  };
  auto parsed = json::Parse(line, options);
  if (!parsed) {
    const json::Fault* fault = json::FaultOf(parsed.error());
    if (fault == nullptr) return Fail(parsed.error());  // a refusal of on_key
    switch (fault->reason) {
      case json::Reason::kNotObject:
      case json::Reason::kByteOrderMark:
        return Fail(Error("not an object"));
      case json::Reason::kTextAfterValue:
        return Fail(Error("more than one object"));
      case json::Reason::kSyntax:
        // Nothing read yet (an empty line), or the line ended before the object closed.
        if (!fault->began || fault->offset + 1 >= line.size()) {
          return Fail(Error("not an object"));
        }
        return Fail(parsed.error());
      default:
        return Fail(parsed.error());
    }
  }
  Fields fields;
  for (json::Value::Member& member : parsed->Members()) {
    fields.insert_or_assign(std::move(member.key), std::move(member.value));
  }
  return fields;
}

Result<std::string> Str(const Fields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return Fail("no {}", key);
  if (!it->second.IsString()) return Fail("{} is not a string", key);
  return it->second.AsString();
}

Result<std::uint32_t> Num(const Fields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return Fail("no {}", key);
  if (it->second.IsNull()) return 0U;
  return it->second.ToUint32();
}

Result<Event> ParseEvent(std::string_view line) {
  auto fields = ParseFields(line, kEventKeys);
  if (!fields) return Fail(fields.error());
  auto ev = Str(*fields, "ev");
  if (!ev) return Fail(ev.error());
  if (*ev == "started") return ParseStarted(*fields);
  if (*ev == "failed" || *ev == "exited") return ParseEnded(*fields, std::move(*ev));
  return Fail(Error("unknown event"));
}

Result<Request> ParseRequest(std::string_view line) {
  auto fields = ParseFields(line, kRequestKeys);
  if (!fields) return Fail(fields.error());
  auto op = Str(*fields, "op");
  if (!op) return Fail(op.error());
  if (*op == "stop") {
    if (fields->contains("pipe") || fields->contains("desktop")) {
      return Fail(Error("stop takes nothing"));
    }
    return Request{.op = "stop"};
  }
  if (*op != "start") return Fail(Error("unknown op"));
  auto pipe = Str(*fields, "pipe");
  if (!pipe) return Fail(pipe.error());
  if (!ValidHelperPipe(*pipe)) return Fail(Error("not a helper pipe"));
  auto desktop = Str(*fields, "desktop");
  if (!desktop || !ValidDesktop(*desktop)) return Fail(Error("not a desktop"));
  return Request{.op = "start", .pipe = std::move(*pipe), .desktop = std::move(*desktop)};
}

bool ValidHelperPipe(std::string_view name) {
  constexpr std::string_view kPrefix = R"(\\.\pipe\velmora-helper-)";
  constexpr std::size_t kTokenLength = 22;
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view token = name.substr(kPrefix.size());
  return token.size() == kTokenLength && std::all_of(token.begin(), token.end(), IsTokenChar);
}

bool ValidDesktop(std::string_view name) { return name == "default" || name == "winlogon"; }

std::string ServiceSID(std::string_view service) { return winacl::ServiceSID(service); }

}  // namespace velmora::launchproto
