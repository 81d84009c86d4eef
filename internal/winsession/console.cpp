#include "internal/winsession/console.h"

namespace velmora::winsession {

std::string AccountName(const Account& account) {
  if (account.domain.empty()) return account.user;
  return account.domain + "\\" + account.user;
}

base::Result<std::string> ConsoleUserSID(const ConsoleSource& source) {
  const std::uint32_t session = source.Console();
  if (session == kNoSession) return base::Fail(ErrNobodySignedIn);
  const Account account = source.User(session);
  if (account.user.empty()) return base::Fail(ErrNobodySignedIn);
  return source.LookupAccount(AccountName(account));
}

base::Result<std::string> SignInSID(const ConsoleSource& source) {
  const std::uint32_t session = source.Console();
  if (session == kNoSession) return base::Fail("no session is attached to the console");
  const Account account = source.SignInAccount(session);
  if (account.user.empty()) return base::Fail("the console shows no sign-in screen");
  return source.LookupAccount(AccountName(account));
}

}  // namespace velmora::winsession
