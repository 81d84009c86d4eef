// The line reader against a plain reference: split at line feeds, a line whose bytes (its line
// feed included) reach the limit is too long, trailing carriage returns go, and the end of input
// after something counts as a line.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "internal/term/line.h"

namespace {

using velmora::term::kLineLimit;

std::vector<std::string> Reference(std::string_view input) {
  std::vector<std::string> out;
  while (!input.empty()) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    const bool has_feed = end != std::string_view::npos;
    input = has_feed ? input.substr(end + 1) : std::string_view();
    if (line.size() >= kLineLimit) {
      out.emplace_back("!the line is too long");
      continue;
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  out.emplace_back("!EOF");
  return out;
}

}  // namespace

extern "C" void VelmoraFuzzSeeds(void (*add)(const uint8_t*, size_t)) {
  for (const std::string& seed :
       {std::string("abc"), std::string("yes\r\n"), std::string("a\r\r\r\nb\n"),
        std::string(5000, 'x') + "\nnext\n", std::string(kLineLimit - 1, 'a') + "\n",
        std::string(kLineLimit, 'b') + "\nafter"}) {
    add(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> want = Reference(input);
  if (want.size() > 16) return 0;  // a thread per line: keep each input quick
  std::istringstream in(input);
  const velmora::term::LineReader reader(in);
  boost::asio::io_context io;
  const auto ctx = velmora::base::Context::Background(io.get_executor());
  for (const std::string& expected : want) {
    auto done = boost::asio::co_spawn(io, reader.line(ctx), boost::asio::use_future);
    io.restart();
    io.run();
    auto got = done.get();
    const std::string seen = got ? *got : "!" + got.error().Message();
    if (seen != expected) std::abort();
  }
  return 0;
}
