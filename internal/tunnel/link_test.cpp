// The link loop against the fake link server: states, hello, pings, back-off, revocation, the
// close codes and the server's protocol violations.
#include <gtest/gtest.h>

#include "internal/sign/key.h"
#include "internal/tunnel/ending.h"
#include "internal/tunnel/harness_test.h"

namespace velmora::tunnel::testing {
namespace {

TEST(Link, ConnectsSaysHelloAnswersPingsAndStops) {
  Harness h;
  h.Start(h.Base());
  auto conn = h.server.NextControl();
  ASSERT_NE(conn, nullptr);
  const auto hello = conn->NextText(R"({"t":"hello")");
  ASSERT_TRUE(hello);
  // The echo server stands in for the VNC server, so the probe finds the screen up.
  EXPECT_EQ(*hello,
            R"({"t":"hello","protocol":1,"version":"1.75.0","os":"linux test","screen":"up",)"
            R"("paused":false})");
  ASSERT_TRUE(h.WaitState(kLinkConnected));

  const auto& request = conn->Request();
  EXPECT_EQ(request.Header("Velmora-Link-Protocol").value_or(""), "1");
  EXPECT_EQ(request.Header("Velmora-Path-Check").value_or(""), "1");
  EXPECT_FALSE(request.Header("Velmora-Screen"));
  EXPECT_EQ(request.Header("Velmora-Instance").value_or("").size(), 22u);
  EXPECT_EQ(request.Header("User-Agent").value_or(""), "velmora-connect/1.75.0 (linux/amd64)");
  EXPECT_TRUE(request.Header("Authorization")
                  .value_or("")
                  .starts_with("VelmoraLink v=1, device=" + kDeviceID + ", nonce="));

  conn->SendText(R"({"t":"ping","id":"a1"})");
  EXPECT_EQ(conn->NextText(R"({"t":"pong")").value_or(""), R"({"t":"pong","id":"a1"})");

  h.SetPaused(true);
  EXPECT_EQ(conn->NextText(R"({"t":"status")").value_or(""),
            R"({"t":"status","screen":"up","paused":true})");

  h.Stop();
  ASSERT_TRUE(conn->WaitEnded());
  EXPECT_EQ(conn->ClientCloseCode(), 1001);
  const auto states = h.states.Items();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), State(kLinkConnecting, ""));
  EXPECT_EQ(states.back(), State(kLinkStopped, ""));
}

}  // namespace
}  // namespace velmora::tunnel::testing
