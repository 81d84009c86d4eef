// Lines of the launcher protocol: a line is at most kMaxJSON bytes and a line feed; a carriage
// return before the line feed is dropped.
//
// Lines splits bytes that the caller reads itself (a coroutine awaiting its pipe reads into
// Space() and calls Commit()); Reader pulls from a blocking read function. Both belong to one
// task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/launchproto/protocol.h"

namespace velmora::launchproto {

// The input ended; a last line without a line feed was given before it.
inline const base::Error ErrEndOfInput("end of input");
// A line did not end within kMaxJSON + 1 bytes.
inline const base::Error ErrLineTooLong("line too long");

// Writes one message as one line in one write.
using WriteFn = std::function<Result<void>(std::string_view bytes)>;
Result<void> Write(const WriteFn& write, const Request& request);
Result<void> Write(const WriteFn& write, const Event& event);

class Lines {
 public:
  // The next line without its end, ErrLineTooLong, or ErrEndOfInput once the input has ended
  // and every line is given; none when more bytes are needed.
  std::optional<Result<std::string>> Take();
  // Where the next bytes go; never empty while Take() gives none.
  std::span<char> Space();
  void Commit(std::size_t count);
  // The input has ended.
  void End() { ended_ = true; }

 private:
  std::array<char, kMaxJSON + 1> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// Reads a blocking source: read fills at most the buffer and gives the count, 0 at the end of
// input; its errors (a deadline, a broken pipe) are returned by Next as they are.
using ReadFn = std::function<Result<std::size_t>(std::span<char> buffer)>;

class Reader {
 public:
  explicit Reader(ReadFn read) : read_(std::move(read)) {}

  Result<std::string> Next();

 private:
  ReadFn read_;
  Lines lines_;
};

}  // namespace velmora::launchproto
