#include "internal/service/record_posix.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <initializer_list>
#include <utility>
#include <variant>

namespace velmora::service::record {
namespace {

constexpr std::string_view kHeader = "velmora-service 1";
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxList = 64;

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Canonical decimal: no sign, no leading zero, fits in 32 bits.
bool Number(std::string_view text, std::uint32_t* out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> Words(std::string_view text) {
  // Every blank separates two words, so a doubled or trailing blank gives an empty word.
  std::vector<std::string_view> words;
  if (text.empty()) return words;
  for (;;) {
    const auto blank = text.find(' ');
    words.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return words;
}

const std::string* Find(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

base::Result<std::string> Text(const Fields& fields, std::string_view key) {
  const std::string* value = Find(fields, key);
  if (value == nullptr) return base::Fail("no {}", key);
  if (!ValidText(*value)) return base::Fail("{} holds a line break, a NUL or too much text", key);
  return *value;
}

base::Result<std::uint32_t> Unsigned(const Fields& fields, std::string_view key) {
  const std::string* value = Find(fields, key);
  std::uint32_t n = 0;
  if (value == nullptr || !Number(*value, &n)) return base::Fail("{} is not a number", key);
  return n;
}

base::Result<bool> Flag(const Fields& fields, std::string_view key) {
  const std::string* value = Find(fields, key);
  if (value == nullptr || (*value != "0" && *value != "1")) {
    return base::Fail("{} is not 0 or 1", key);
  }
  return *value == "1";
}

std::string Bit(bool on) { return on ? "1" : "0"; }

template <typename T>
base::Result<void> Store(base::Result<T> value, T* out) {
  if (!value) return base::Fail(value.error());
  *out = std::move(*value);
  return {};
}

base::Result<void> ReadInto(const Fields& fields, std::string_view key, std::uint32_t* out) {
  return Store(Unsigned(fields, key), out);
}
base::Result<void> ReadInto(const Fields& fields, std::string_view key, std::string* out) {
  return Store(Text(fields, key), out);
}
base::Result<void> ReadInto(const Fields& fields, std::string_view key, bool* out) {
  return Store(Flag(fields, key), out);
}

using Place = std::variant<std::uint32_t*, std::string*, bool*>;

// Reads each named field into its place, in order; the first one missing or malformed is the
// error.
base::Result<void> ReadFields(const Fields& fields,
                              std::initializer_list<std::pair<std::string_view, Place>> places) {
  for (const auto& [key, place] : places) {
    auto read = std::visit([&](auto* out) { return ReadInto(fields, key, out); }, place);
    if (!read) return read;
  }
  return {};
}

// The keys of a record file, in their order.
std::vector<std::string> RecordKeys() {
  std::vector<std::string> keys{"name"};
  for (const Fields& part : {ConfigFields({}), FailureFields({}), PrivilegeFields({})}) {
    for (const auto& [key, value] : part) keys.push_back(key);
  }
  keys.emplace_back("deleted");
  return keys;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 80 || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    if (!Letter(c) && !Digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool ValidText(std::string_view text) {
  return text.size() <= kMaxText &&
         text.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

bool ValidPrivilege(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!Letter(c) && !Digit(c)) return false;
  }
  return true;
}

std::string Key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

Fields ConfigFields(const ServiceConfig& config) {
  return {{"type", std::to_string(config.service_type)},
          {"start", std::to_string(config.start_type)},
          {"error", std::to_string(config.error_control)},
          {"command", config.command_line},
          {"account", config.account},
          {"display", config.display_name},
          {"description", config.description},
          {"sid", std::to_string(config.sid_type)},
          {"delayed", Bit(config.delayed_auto_start)}};
}

base::Result<ServiceConfig> ConfigOf(const Fields& fields) {
  ServiceConfig config;
  auto read = ReadFields(fields, {{"type", &config.service_type},
                                  {"start", &config.start_type},
                                  {"error", &config.error_control},
                                  {"command", &config.command_line},
                                  {"account", &config.account},
                                  {"display", &config.display_name},
                                  {"description", &config.description},
                                  {"sid", &config.sid_type},
                                  {"delayed", &config.delayed_auto_start}});
  if (!read) return base::Fail(read.error());
  return config;
}

Fields FailureFields(const FailureActions& actions) {
  std::string delays;
  for (const auto delay : actions.restart_delays) {
    if (!delays.empty()) delays += ' ';
    delays += std::to_string(delay.count());
  }
  return {{"restart", delays},
          {"reset", std::to_string(actions.reset_period.count())},
          {"nonzero", Bit(actions.on_non_crash_failures)}};
}

base::Result<FailureActions> FailureOf(const Fields& fields) {
  FailureActions actions;
  const std::string* delays = Find(fields, "restart");
  if (delays == nullptr) return base::Fail("no restart");
  if (!delays->empty()) {
    const auto words = Words(*delays);
    if (words.size() > kMaxList) return base::Fail("too many restarts");
    for (std::string_view word : words) {
      std::uint32_t ms = 0;
      if (!Number(word, &ms)) return base::Fail("a restart delay is not a number");
      actions.restart_delays.emplace_back(ms);
    }
  }
  auto reset = Unsigned(fields, "reset");
  if (!reset) return base::Fail(reset.error());
  auto nonzero = Flag(fields, "nonzero");
  if (!nonzero) return base::Fail(nonzero.error());
  actions.reset_period = std::chrono::seconds(*reset);
  actions.on_non_crash_failures = *nonzero;
  return actions;
}

Fields PrivilegeFields(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ' ';
    list += name;
  }
  return {{"privileges", list}};
}

base::Result<std::vector<std::string>> PrivilegesOf(const Fields& fields) {
  const std::string* list = Find(fields, "privileges");
  if (list == nullptr) return base::Fail("no privileges");
  std::vector<std::string> names;
  if (list->empty()) return names;
  const auto words = Words(*list);
  if (words.size() > kMaxList) return base::Fail("too many privileges");
  for (std::string_view word : words) {
    if (!ValidPrivilege(word)) return base::Fail("not a privilege name: {}", word);
    names.emplace_back(word);
  }
  return names;
}

Fields StatusFields(const ServiceStatus& status) {
  return {{"state", std::to_string(status.state)},
          {"controls", std::to_string(status.controls_accepted)},
          {"exit", std::to_string(status.win32_exit_code)},
          {"hint", std::to_string(status.wait_hint_ms)},
          {"pid", std::to_string(status.process_id)},
          {"deleted", Bit(status.delete_pending)}};
}

base::Result<ServiceStatus> StatusOf(const Fields& fields) {
  ServiceStatus status;
  auto read = ReadFields(fields, {{"state", &status.state},
                                  {"controls", &status.controls_accepted},
                                  {"exit", &status.win32_exit_code},
                                  {"hint", &status.wait_hint_ms},
                                  {"pid", &status.process_id},
                                  {"deleted", &status.delete_pending}});
  if (!read) return base::Fail("not a service status");
  return status;
}

std::string FormatMessage(const Message& message) {
  std::string out = message.head + '\n';
  for (const auto& [key, value] : message.fields) out += key + ' ' + value + '\n';
  return out;
}

base::Result<Message> ParseMessage(std::string_view text) {
  if (!text.ends_with('\n')) return base::Fail("a message ends with a line end");
  text.remove_suffix(1);
  Message message;
  bool head = true;
  while (true) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (head) {
      message.head = line;
      head = false;
    } else {
      const auto blank = line.find(' ');
      if (blank == 0 || blank == std::string_view::npos) {
        return base::Fail("not a field: {}", line.substr(0, 40));
      }
      const std::string_view key = line.substr(0, blank);
      for (const auto& [k, v] : message.fields) {
        if (k == key) return base::Fail("{} twice", key);
      }
      message.fields.emplace_back(key, line.substr(blank + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return message;
}

std::string FormatRecord(const Record& record) {
  Message message{std::string(kHeader), {{"name", record.name}}};
  for (Fields part : {ConfigFields(record.config), FailureFields(record.failure),
                      PrivilegeFields(record.privileges)}) {
    for (auto& field : part) message.fields.push_back(std::move(field));
  }
  message.fields.emplace_back("deleted", Bit(record.delete_pending));
  return FormatMessage(message);
}

base::Result<Record> ParseRecord(std::string_view text) {
  auto message = ParseMessage(text);
  if (!message) return base::Fail("not a service record: {}", message.error());
  if (message->head != kHeader) return base::Fail("not a service record: no header");
  static const std::vector<std::string> keys = RecordKeys();
  if (message->fields.size() != keys.size()) {
    return base::Fail("not a service record: {} fields", message->fields.size());
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (message->fields[i].first != keys[i]) {
      return base::Fail("not a service record: {} where {} belongs", message->fields[i].first,
                        keys[i]);
    }
  }
  Record record;
  record.name = message->fields[0].second;
  if (!ValidName(record.name)) return base::Fail("not a service record: a bad name");
  auto config = ConfigOf(message->fields);
  if (!config) return base::Fail("not a service record: {}", config.error());
  auto failure = FailureOf(message->fields);
  if (!failure) return base::Fail("not a service record: {}", failure.error());
  auto privileges = PrivilegesOf(message->fields);
  if (!privileges) return base::Fail("not a service record: {}", privileges.error());
  auto deleted = Flag(message->fields, "deleted");
  if (!deleted) return base::Fail("not a service record: {}", deleted.error());
  record.config = std::move(*config);
  record.failure = std::move(*failure);
  record.privileges = std::move(*privileges);
  record.delete_pending = *deleted;
  return record;
}

}  // namespace velmora::service::record
