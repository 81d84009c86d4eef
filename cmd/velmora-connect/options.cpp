#include "cmd/velmora-connect/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <ostream>

#include "internal/base/encoding.h"

namespace velmora::connect {
namespace {

std::optional<bool> YesNo(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

}  // namespace

void Options::Text(std::string_view name, std::string* target, std::string_view description) {
  options_.push_back({std::string(name), target, std::string(description)});
}

void Options::Flag(std::string_view name, bool* target, std::string_view description) {
  options_.push_back({std::string(name), target, std::string(description)});
}

void Options::Number(std::string_view name, std::int64_t* target, std::string_view description) {
  options_.push_back({std::string(name), target, std::string(description)});
}

const Options::Option* Options::Find(std::string_view name) const {
  const auto found =
      std::ranges::find_if(options_, [&](const Option& o) { return o.name == name; });
  return found == options_.end() ? nullptr : &*found;
}

bool Options::Given(std::string_view name) const {
  return std::ranges::find(given_, name) != given_.end();
}

std::string Options::Set(const Option& option, std::string_view value) {
  given_.push_back(option.name);
  if (auto* const* text = std::get_if<std::string*>(&option.target)) {
    **text = std::string(value);
    return "";
  }
  if (auto* const* flag = std::get_if<bool*>(&option.target)) {
    const auto parsed = YesNo(value);
    if (!parsed) {
      return fmt::format("invalid value {} for option -{}: not true or false", base::Quoted(value),
                         option.name);
    }
    **flag = *parsed;
    return "";
  }
  std::int64_t number = 0;
  const char* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, number);
  if (value.empty() || ec != std::errc() || ptr != end) {
    return fmt::format("invalid value {} for option -{}: not a whole number", base::Quoted(value),
                       option.name);
  }
  *std::get<std::int64_t*>(option.target) = number;
  return "";
}

Options::Outcome Options::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  given_.clear();
  const auto complain = [&](const std::string& complaint) {
    err << complaint << "\n";
    WriteList(err);
    err.flush();
    return Outcome::kError;
  };
  std::size_t at = 0;
  for (; at < args.size(); ++at) {
    std::string_view arg = args[at];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++at;
      break;
    }
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg.empty() || arg[0] == '-' || arg[0] == '=') {
      return complain(fmt::format("bad option syntax: {}", args[at]));
    }
    const auto equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const Option* option = Find(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        WriteList(err);
        err.flush();
        return Outcome::kHelp;
      }
      return complain(fmt::format("unknown option: -{}", name));
    }
    std::string complaint;
    if (equals != std::string_view::npos) {
      complaint = Set(*option, arg.substr(equals + 1));
    } else if (std::holds_alternative<bool*>(option->target)) {
      complaint = Set(*option, "true");
    } else if (at + 1 < args.size()) {
      complaint = Set(*option, args[++at]);
    } else {
      complaint = fmt::format("option needs a value: -{}", name);
    }
    if (!complaint.empty()) return complain(complaint);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  return Outcome::kParsed;
}

void Options::WriteList(std::ostream& out) const {
  out << "options of " << name_ << ":\n";
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::ranges::sort(sorted, {}, &Option::name);
  for (const Option* o : sorted) {
    std::string_view kind = " TEXT";
    if (std::holds_alternative<bool*>(o->target)) kind = "";
    if (std::holds_alternative<std::int64_t*>(o->target)) kind = " NUMBER";
    out << "  --" << o->name << kind << "\n        " << o->description << "\n";
  }
}

}  // namespace velmora::connect
