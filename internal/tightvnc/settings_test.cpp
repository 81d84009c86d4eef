#include "internal/tightvnc/settings.h"

#include <gtest/gtest.h>

#include "internal/vncpass/vncpass.h"

namespace velmora::tightvnc {
namespace {

TEST(Values, TheBaseTableThenBothPasswordsInTheirStoredForm) {
  const auto values = Values("screen1", "control");
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 16U);
  std::vector<std::string> names;
  for (const Value& v : *values) names.push_back(v.Name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "AcceptRfbConnections", "RfbPort", "LoopbackOnly", "AllowLoopback",
                       "AcceptHttpConnections", "ExtraPorts", "IpAccessControl",
                       "UseVncAuthentication", "UseControlAuthentication",
                       "RepeatControlAuthentication", "EnableFileTransfers", "ConnectToRdp",
                       "BlockRemoteInput", "VelmoraConnect", "Password", "ControlPassword"}));
  EXPECT_EQ((*values)[1].DWord, 5900U);
  EXPECT_EQ((*values)[13].String, "managed");
  const auto stored = vncpass::Obfuscate("screen1");
  EXPECT_EQ((*values)[14].Binary, std::vector<std::uint8_t>(stored->begin(), stored->end()));
  EXPECT_TRUE((*values)[14].Secret && (*values)[15].Secret && !(*values)[13].Secret);
  EXPECT_EQ((*values)[15].Kind, Kind::kBinary);
}

TEST(Values, RefusesPasswordsItCannotStore) {
  struct Case {
    std::string screen, control, error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "control", "screen password: a VNC password has 1 to 8 characters"},
           {"screen", "123456789", "control password: a VNC password has 1 to 8 characters"},
           {"tab\there", "control", "screen password: a VNC password uses printable ASCII only"},
           {"same", "same", "the control password must differ from the screen password"},
       }) {
    const auto values = Values(c.screen, c.control);
    ASSERT_FALSE(values) << c.screen;
    EXPECT_EQ(values.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace velmora::tightvnc
