#include "internal/term/line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <sstream>
#include <thread>

#include "internal/base/async.h"

namespace velmora::term {
namespace {

using namespace std::chrono_literals;

template <typename T>
T Await(boost::asio::io_context& io, base::Task<T> task) {
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (done.wait_for(0s) != std::future_status::ready) io.run_for(5ms);
  return done.get();
}

struct Case {
  std::string input;
  std::vector<std::string> lines;  // "!" followed by an error text for a failed read
};

TEST(LineReader, Lines) {
  const std::string long_line(5000, 'x');
  const std::string just_fits(kLineLimit - 1, 'a');
  const Case cases[] = {
      {"abc", {"abc", "!EOF"}},
      {"", {"!EOF"}},
      {"\n", {"", "!EOF"}},
      {"yes\r\n", {"yes", "!EOF"}},
      {"a\r\r\r\nb\n", {"a", "b", "!EOF"}},
      {long_line + "\nnext\n", {"!the line is too long", "next", "!EOF"}},
      {just_fits + "\n", {just_fits, "!EOF"}},
      {std::string(kLineLimit, 'b') + "\nafter", {"!the line is too long", "after"}},
  };
  boost::asio::io_context io;
  const base::Context ctx = base::Context::Background(io.get_executor());
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    const LineReader reader(in);
    for (const std::string& want : c.lines) {
      auto got = Await(io, reader.line(ctx));
      if (want.starts_with("!")) {
        ASSERT_FALSE(got) << c.input.substr(0, 20);
        EXPECT_EQ(got.error().Message(), want.substr(1));
      } else {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, want);
      }
    }
  }
}

// Standard input as a pipe that the test types into.
class Typed : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    write_ = ends[1];
    buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(ends[0], std::ios::in, 1);
    in_ = std::make_unique<std::istream>(buf_.get());
  }
  // Each test leaves no read pending, so the stream may go.
  void TearDown() override { ::close(write_); }
  void Type(std::string_view text) const {
    ASSERT_EQ(::write(write_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int write_ = -1;
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
  std::unique_ptr<std::istream> in_;
  boost::asio::io_context io_;
};

TEST_F(Typed, CancelReturnsAtOnceAndLaterInputGoesToTheAbandonedRead) {
  const LineReader reader(*in_);
  const base::Context root = base::Context::Background(io_.get_executor());
  const base::Context ctx = root.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  auto got = Await(io_, reader.line(ctx));
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));

  Type("lost\nkept\n");
  auto next = Await(io_, reader.line(root));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "kept");
}

TEST_F(Typed, SecretHidesTheTypingAndRestoresOnEveryWayOut) {
  const LineReader reader(*in_);
  const base::Context root = base::Context::Background(io_.get_executor());
  int off = 0, restored = 0;
  const EchoOffFunc echo_off = [&]() -> base::Result<Restore> {
    ++off;
    return Restore([&]() -> base::Result<void> {
      ++restored;
      return base::Fail(base::Error("restore fails; ignored"));
    });
  };

  std::ostringstream out;
  Type("s3cret\n");
  auto secret = Await(io_, readSecret(root, reader, true, "Proxy password: ", out, echo_off));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->View(), "s3cret");
  EXPECT_EQ(out.str(), "Proxy password: \n");
  EXPECT_EQ(off, 1);
  EXPECT_EQ(restored, 1);

  const base::Context ctx = root.WithCancel();
  ctx.Cancel();
  auto cancelled = Await(io_, readSecret(ctx, reader, true, "p: ", out, echo_off));
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(restored, 2);

  // Not hidden: no echo change and no extra newline.
  std::ostringstream plain;
  Type("visible\n");
  auto shown = Await(io_, readSecret(root, reader, false, "p: ", plain, echo_off));
  ASSERT_TRUE(shown);
  EXPECT_EQ(plain.str(), "p: ");
  EXPECT_EQ(off, 2);
}

TEST(ReadSecret, FailedEchoOffReadsNothingAndEndOfInputIsNoInput) {
  boost::asio::io_context io;
  const base::Context ctx = base::Context::Background(io.get_executor());
  std::istringstream in("untouched\n");
  const LineReader reader(in);
  std::ostringstream out;
  const base::Error cause("not a console");
  auto refused =
      Await(io, readSecret(ctx, reader, true, "p: ", out,
                           [&]() -> base::Result<Restore> { return base::Fail(cause); }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot hide the typing: not a console");
  EXPECT_TRUE(base::Is(refused.error(), cause));
  EXPECT_EQ(*Await(io, reader.line(ctx)), "untouched");

  auto none = Await(io, readSecret(ctx, reader, false, "p: ", out, {}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoInput));
}

}  // namespace
}  // namespace velmora::term
