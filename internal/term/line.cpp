#include "internal/term/line.h"

#include <istream>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

#include "internal/base/async.h"

namespace velmora::term {

using base::Fail;
using base::Result;
using base::Task;

struct LineReader::Shared {
  std::istream* in = nullptr;
  std::mutex reading;  // held by the thread that reads
};

namespace {

// One line from in, on the reading thread.
Result<std::string> ReadLine(std::istream& in) {
  std::string text;
  std::size_t taken = 0;
  bool too_long = false;
  for (;;) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    ++taken;
    if (c == '\n') {
      if (!too_long) text.push_back('\n');
      break;
    }
    if (taken >= kLineLimit) too_long = true;
    if (!too_long) text.push_back(static_cast<char>(c));
  }
  if (too_long) {
    base::Wipe(text);
    return Fail(ErrLineTooLong);
  }
  const bool failed = in.bad();
  in.clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (failed) return Fail(base::Error("read the input: the stream failed"));
  if (taken == 0) return Fail(ErrEndOfInput);
  return text;
}

}  // namespace

LineReader::LineReader(std::istream& in) : shared_(std::make_shared<Shared>()) {
  shared_->in = &in;
}

Task<Result<std::string>> LineReader::line(const base::Context& ctx) const {
  if (ctx.Done()) co_return Fail(*ctx.Cause());
  // Room for the one result, so an abandoned thread never waits to deliver it.
  auto result = std::make_shared<base::Queue<Result<std::string>>>(1);
  std::thread reading([shared = shared_, result] {
    const std::lock_guard turn(shared->reading);
    (void)result->PushBlocking(ReadLine(*shared->in));
  });
  auto popping = result->Pop(ctx);
  auto got = co_await std::move(popping);
  if (!got) {
    reading.detach();  // abandoned: it ends with the input or the process
    co_return Fail(got.error());
  }
  // It has delivered; joined, so it lets go of the queue's waiters before the caller's io
  // objects can go.
  reading.join();
  co_return std::move(*got);
}

Task<Result<base::Secret>> readSecret(const base::Context& ctx, const LineReader& reader, bool hide,
                                      std::string_view prompt, std::ostream& out,
                                      const EchoOffFunc& echo_off) {
  out << prompt << std::flush;
  Restore restore;
  if (hide && echo_off) {
    auto off = echo_off();
    if (!off) co_return Fail("cannot hide the typing: {}", off.error());
    restore = std::move(*off);
  }
  auto reading = reader.line(ctx);
  auto read = co_await std::move(reading);
  if (restore) {
    (void)restore();
    out << '\n' << std::flush;
  }
  if (!read) {
    if (base::Is(read.error(), ErrEndOfInput)) co_return Fail(ErrNoInput);
    co_return Fail(read.error());
  }
  co_return base::Secret::Take(*read);
}

}  // namespace velmora::term
