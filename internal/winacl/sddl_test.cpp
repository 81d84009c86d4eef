#include "internal/winacl/sddl.h"

#include <gtest/gtest.h>

#include "internal/winacl/sid.h"

namespace velmora::winacl {
namespace {

TEST(ParseSDDL, ReadsThePipeDescriptors) {
  const std::string connect = ServiceSID("velmora-connect");
  const auto launcher = ParseSDDL("D:P(A;;GA;;;SY)(A;;0x12019b;;;" + connect + ")");
  ASSERT_TRUE(launcher) << launcher.error().Message();
  EXPECT_EQ(
      *launcher,
      (AccessList{
          true, {{kAllowEntry, 0, kGenericAll, "S-1-5-18"}, {kAllowEntry, 0, 0x12019B, connect}}}));

  const auto helper = ParseSDDL("D:P(A;;GA;;;S-1-22-1-1000)(A;;0X12019B;;;S-1-5-18)");
  ASSERT_TRUE(helper) << helper.error().Message();
  EXPECT_EQ(helper->entries[1].Mask, 0x12019Bu);

  const auto open = ParseSDDL("D:");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->protected_list);
  EXPECT_TRUE(open->entries.empty());
}

TEST(ParseSDDL, RefusesWhatItDoesNotSupport) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "at byte 0: an access list (\"D:\") must come first"},
      {"O:BAG:SYD:P(A;;GA;;;SY)", "at byte 0: an access list"},
      {"D:PAI(A;;GA;;;SY)", "at byte 3: an access entry must start"},
      {"D:P(D;;GA;;;SY)", "at byte 4: only allow entries"},
      {"D:P(A;OICI;GA;;;SY)", "at byte 6: entry flags"},
      {"D:P(A;;GR;;;SY)", "at byte 7: rights must be"},
      {"D:P(A;;0x;;;SY)", "at byte 9: the rights are not"},
      {"D:P(A;;0x123456789;;;SY)", "at byte 9: the rights are not"},
      {"D:P(A;;0x12g;;;SY)", "at byte 9: the rights are not"},
      {"D:P(A;;GA;x;;SY)", "at byte 9: object types"},
      {"D:P(A;;GA;;;BA)", "at byte 12: the SID must be"},
      {"D:P(A;;GA;;;S-1-5-)", "at byte 12: the SID must be"},
      {"D:P(A;;GA;;;SYS)", "at byte 14: an access entry must end"},
      {"D:P(A;;GA;;;SY", "at byte 14: an access entry must end"},
      {"D:P(A;;GA;;;SY) ", "at byte 15: an access entry must start"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseSDDL(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().Message().find(c.error), std::string::npos)
        << c.text << ": " << parsed.error().Message();
  }
}

TEST(Grants, AddsUpTheEntriesOfTheCallersSIDs) {
  const AccessList list = *ParseSDDL(
      "D:P(A;;GA;;;SY)(A;;0x120089;;;S-1-22-2-5)"
      "(A;;0x120116;;;S-1-22-2-6)(A;;0x12019b;;;S-1-22-1-7)");
  const auto grants = [&](std::vector<std::string> sids) {
    return Grants(list, sids, kPipeClientAccess);
  };
  EXPECT_TRUE(grants({"S-1-5-18"}));
  EXPECT_TRUE(grants({"S-1-22-1-7"}));
  EXPECT_FALSE(grants({"S-1-22-1-1000", "S-1-22-2-5"}));               // read only
  EXPECT_TRUE(grants({"S-1-22-1-1000", "S-1-22-2-5", "S-1-22-2-6"}));  // read and write together
  EXPECT_FALSE(grants({"S-1-22-1-70", "S-1-22-2-7"}));
  EXPECT_FALSE(grants({}));
  // The pipe client's rights leave out the right to create instances; GA includes it.
  EXPECT_FALSE(Grants(list, std::vector<std::string>{"S-1-22-1-7"}, kFileAllAccess));
  EXPECT_TRUE(Grants(list, std::vector<std::string>{"S-1-5-18"}, kGenericAll));
}

}  // namespace
}  // namespace velmora::winacl
