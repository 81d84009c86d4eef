#include "internal/winacl/sid.h"

#include <gtest/gtest.h>

#include "internal/winacl/acl.h"

namespace velmora::winacl {
namespace {

TEST(ServiceSID, MatchesTheSystemsValueInAnyCase) {
  // Computed outside this project, by the system itself.
  EXPECT_EQ(ServiceSID("TrustedInstaller"), kTrustedInstallerSID);
  EXPECT_EQ(ServiceSID("trustedinstaller"), kTrustedInstallerSID);
  EXPECT_EQ(ServiceSID("TRUSTEDINSTALLER"), kTrustedInstallerSID);

  const std::string connect = ServiceSID("velmora-connect");
  EXPECT_EQ(ServiceSID("Velmora-Connect"), connect);
  EXPECT_NE(ServiceSID("velmora-screen-launcher"), connect);
  EXPECT_TRUE(connect.starts_with("S-1-5-80-"));
  EXPECT_TRUE(ValidSID(connect));
}

TEST(ServiceSID, UpcasesBeyondASCII) {
  EXPECT_EQ(ServiceSID("dienst-\xC3\xA4"), ServiceSID("DIENST-\xC3\x84"));  // ä, Ä
  EXPECT_NE(ServiceSID("dienst-\xC3\xA4"), ServiceSID("dienst-a"));
}

TEST(ValidSID, AcceptsOnlyTheStandardForm) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"S-1-5-18", true},
      {"S-1-22-1-1000", true},
      {"S-1-5", true},
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},
      {"S-1-0x0000000000FF-1", true},
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14", true},
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", false},
      {"S-1-5-4294967296", false},
      {"S-1-5-", false},
      {"S-1-", false},
      {"S-2-5-18", false},
      {"s-1-5-18", false},
      {"S-1-5-+18", false},
      {"S-1-5--18", false},
      {"S-1-5-18 ", false},
      {"SY", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSID(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace velmora::winacl
