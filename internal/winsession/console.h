// Who is signed in at the physical console: the session attached to it and its user's account.
//
// The answers come from a ConsoleSource: the machine's own (SystemConsole) or one a test makes.
// A source keeps no state between calls that callers could see, and may be called from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::winsession {

// Nobody is signed in at the console, as opposed to a failure to find out.
inline const base::Error ErrNobodySignedIn("nobody is signed in at the console");

// What Console() gives when no session is attached to the console.
inline constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

// The account signed in to a session; both empty when nobody is (a sign-in screen).
struct Account {
  std::string domain{};
  std::string user{};
  friend bool operator==(const Account&, const Account&) = default;
};

class ConsoleSource {
 public:
  virtual ~ConsoleSource() = default;

  // The session attached to the physical console, or kNoSession.
  virtual std::uint32_t Console() const = 0;
  // The account signed in to the session; empty texts where the system gives none.
  virtual Account User(std::uint32_t session) const = 0;
  // The account that shows the session's sign-in screen; empty when the session shows none (a
  // user is signed in to it).
  virtual Account SignInAccount(std::uint32_t session) const = 0;
  // The SID of an account named "user" or "domain\user" on this computer.
  virtual base::Result<std::string> LookupAccount(std::string_view name) const = 0;
  // The graphical display the session shows, empty when it has none or the system has no such
  // notion (a programme started on the session's desktop is pointed at it).
  virtual std::string Display(std::uint32_t session) const = 0;
};

// This machine's console.
const ConsoleSource& SystemConsole();

// The SID of the account signed in at the console; ErrNobodySignedIn when no session is
// attached or the console shows the sign-in screen. Other failures are the lookup's own.
base::Result<std::string> ConsoleUserSID(const ConsoleSource& source = SystemConsole());

// The SID of the account that shows the console's sign-in screen, which a screen helper on that
// screen runs as; an error when the console shows none.
base::Result<std::string> SignInSID(const ConsoleSource& source = SystemConsole());

// "domain\user", or the user alone when the domain is empty.
std::string AccountName(const Account& account);

}  // namespace velmora::winsession
