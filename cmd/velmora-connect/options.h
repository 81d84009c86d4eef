// The option parser of the commands that take options (install, status, diagnose,
// check-screen, ...): a named set of options that reports its errors instead of ending the
// process.
//
// An option is written with one or two dashes, "-name" or "--name"; a value follows after "="
// or, for a text or a number, as the next argument; a yes/no option takes no next argument,
// only "=true" or "=false" (also 1, 0, t, f in either case). Parsing stops at the first argument
// that is not an option (a lone "-" among them) and after "--"; what follows is Rest().
// "-h" and "-help" (and their two-dash forms) ask for help unless an option of that name is
// defined.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::connect {

class Options {
 public:
  enum class Outcome {
    kParsed,
    kHelp,   // the option list was written
    kError,  // the complaint and the option list were written
  };

  // name: the command, as the messages name it.
  explicit Options(std::string name) : name_(std::move(name)) {}

  // Each target must outlive Parse; it keeps its value when the option is not given.
  void Text(std::string_view name, std::string* target, std::string_view description);
  void Flag(std::string_view name, bool* target, std::string_view description);
  void Number(std::string_view name, std::int64_t* target, std::string_view description);

  // Writes its complaint and the option list (or the list alone for help) to err.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments after the options.
  const std::vector<std::string>& Rest() const { return rest_; }
  // The option was given, with any value.
  bool Given(std::string_view name) const;

  // The option list, one option a line with its description on the next, by name.
  void WriteList(std::ostream& out) const;

 private:
  struct Option {
    std::string name;
    std::variant<std::string*, bool*, std::int64_t*> target;
    std::string description;
  };
  const Option* Find(std::string_view name) const;
  // The complaint of a failed option, or empty.
  std::string Set(const Option& option, std::string_view value);

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
};

}  // namespace velmora::connect
