// scripts/demo whole, as a person runs it: both viewers see what was drawn.
#include <gtest/gtest.h>

#include <string>

#include "tests/demo/demo_run.h"

namespace velmora::demo::testing {
namespace {

TEST_F(Demo, FromInstallToBothViewersPictures) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int code = Wait(240s);
  const std::string output = Output();
  ASSERT_EQ(code, 0) << output;
  for (const char* line :
       {"velmora-connect install --server http://127.0.0.1:",
        "velmora-connect join 7KQ-4MD-2XZ --expect-host 127.0.0.1:", "phase 1 (VNC)",
        "phase 2 (own capture)", "the display saw the pointer at 200,150",
        "From the viewer's hello to its first picture: ", "The connector's memory (RSS): ",
        "demo: both viewers saw what was drawn"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  // Both pictures are where the demo says, of their kinds, and judged against the drawing.
  EXPECT_NE(output.find((out_ / "vnc.jpg").string()), std::string::npos);
  EXPECT_NE(output.find((out_ / "own.png").string()), std::string::npos);
  EXPECT_TRUE(Read(out_ / "vnc.jpg").starts_with("\xFF\xD8\xFF"));
  EXPECT_TRUE(Read(out_ / "own.png").starts_with("\x89PNG\r\n\x1a\n"));
  std::size_t matches = 0;
  for (std::size_t at = output.find("match yes"); at != std::string::npos;
       at = output.find("match yes", at + 1)) {
    ++matches;
  }
  EXPECT_GE(matches, 2u) << output;
}

}  // namespace
}  // namespace velmora::demo::testing
