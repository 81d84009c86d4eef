#include "internal/errreport/scrub.h"

#include <gtest/gtest.h>

namespace velmora::errreport {
namespace {

const base::Secret kKey(std::string_view("0123456789abcdef0123456789abcdef"));

TEST(Scrub, Patterns) {
  const Scrubber scrubber(kKey, {});
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Get \"https://link.example/v1?x=1\": EOF", "Get \"<url> EOF"},
      {"mail alice.b+x@mail.example.org now", "mail <email> now"},
      {"open /home/alice/.config/x: denied", "open /home/<user>/.config/x: denied"},
      {"open /Users/bob: denied", "open /Users/<user>: denied"},
      {R"(open C:\Users\carol\AppData\x failed)", R"(open C:\Users\<user>\AppData\x failed)"},
      {"dial tcp 10.0.0.5:443: connect: refused", "dial tcp <host> connect: refused"},
      {"DIAL UDP [fe80::1]:53 failed", "DIAL UDP <host>]:53 failed"},
      {"lookup link.example on 10.0.0.1:53: no such host",
       "lookup <host> on <ip>:53: no such host"},
      {"from 192.168.1.20 to 10.1.2.3 failed", "from <ip> to <ip> failed"},
      {"read tcp 10.0.0.2:50000->10.0.0.1:443: read: reset",
       "read tcp <ip>:50000-><ip>:443: read: reset"},
      {"peer fe80::1%eth0 gone", "peer <ip> gone"},
      {"peer [2001:db8::1]:443 gone", "peer <ip>:443 gone"},
      {"peer ::1 gone", "peer <ip> gone"},
      {"password=hunter2 next", "password=<hidden> next"},
      {"Token: abc def", "Token=<hidden> def"},
      {"proxy = http-thing", "proxy=<hidden>"},
      {"keyboard=1 stays", "keyboard=1 stays"},
      {"id ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 end", "id <hidden> end"},
      {"id ABCDEFGHIJKLMNOPQRSTUVWXYZ01234 end", "id ABCDEFGHIJKLMNOPQRSTUVWXYZ01234 end"},
      {"the key 0123456789abcdef0123456789abcdef leaked", "the key <key> leaked"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubber.Scrub(c.in), c.want) << c.in;
}

TEST(Scrub, HiddenNamesStandingAlone) {
  const Scrubber scrubber(kKey, {"pc-7", "ACME\\alice", "x", ""});
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"on pc-7 now", "on <name> now"},
      {"pc-7", "<name>"},
      {"(pc-7)", "(<name>)"},
      {"pc-7 pc-7 pc-7", "<name> <name> <name>"},  // neighbours sharing one blank
      {"mypc-7 pc-7x pc-7_ -pc-7 pc-70", "mypc-7 pc-7x pc-7_ -pc-7 pc-70"},
      {"\xC3\xA9pc-7 pc-7\xC3\xA9", "\xC3\xA9pc-7 pc-7\xC3\xA9"},  // joined to a letter: é
      {"\xFFpc-7", "\xFF<name>"},                                  // a broken byte is no letter
      {"PC-7 stays", "PC-7 stays"},
      {"user ACME\\alice signed in", "user <name> signed in"},
      {"x marks", "x marks"},  // names of one character are not hidden
  };
  for (const auto& c : cases) EXPECT_EQ(scrubber.Scrub(c.in), c.want) << c.in;
}

TEST(Cut, CountsCharacters) {
  EXPECT_EQ(Cut(std::string(500, 'a'), 500), std::string(500, 'a'));
  EXPECT_EQ(Cut(std::string(501, 'a'), 500), std::string(500, 'a'));
  EXPECT_EQ(Cut("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(Cut("\xFF\xFE\xFD", 2), "\xFF\xFE");
  EXPECT_EQ(Cut("\xE2\x82", 1), "\xE2");  // a cut-off sequence is one byte a character
  EXPECT_EQ(Cut("", 3), "");
}

TEST(Clip, ScrubsBeforeCutting) {
  const Scrubber scrubber(kKey, {});
  std::string words;
  while (words.size() < 495) words += "ab ";
  // The token of 40 characters becomes "<hidden>" before the text is cut.
  const std::string clipped = scrubber.Clip(words + std::string(40, 'B') + " tail", 500);
  EXPECT_EQ(clipped, (words + "<hidden> tail").substr(0, 500));
}

TEST(SensitiveKey, AnyPartOfTheKey) {
  for (const char* key : {"api_key", "Proxy", "x-Authorization", "DSN", "user_email", "passwd"}) {
    EXPECT_TRUE(SensitiveKey(key)) << key;
  }
  for (const char* key : {"method", "word", "source", "step"}) EXPECT_FALSE(SensitiveKey(key));
}

}  // namespace
}  // namespace velmora::errreport
