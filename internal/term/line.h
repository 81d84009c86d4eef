// The answers a person types: one line at a time from standard input, each read on a thread of
// its own so that a command interrupted while it waits returns at once, and secrets typed with
// the echo off.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace velmora::term {

// The longest line, its line feed included.
inline constexpr std::size_t kLineLimit = 4096;

// Never destroyed: a reading thread left waiting on the input may hand one back while the
// process exits, after the static objects are gone.
inline const base::Error& ErrEndOfInput = *new base::Error("EOF");
inline const base::Error& ErrLineTooLong = *new base::Error("the line is too long");
inline const base::Error ErrNoInput("no input");

// Puts the echo back; its failure is ignored by readSecret.
using Restore = std::function<base::Result<void>()>;
// Switches the echo off (the record's echoOff hook).
using EchoOffFunc = std::function<base::Result<Restore>()>;

// The reader of one command's answers on in. A read abandoned by a cancellation stays pending
// on its thread until input comes or the process ends; its result is then dropped. So in must
// outlive the process's last read (standard input does), and the reader's own state is shared
// with that thread, never borrowed by it. Reads take turns: a read started while an abandoned one
// is pending waits for it. The reader keeps no buffer of its own (the stream's is the only one),
// so a new reader on the same input starts where the last read ended.
class LineReader {
 public:
  explicit LineReader(std::istream& in);

  // One line without its trailing carriage returns and line feeds. The end of input after at
  // least one character counts as a line; with nothing read it is ErrEndOfInput. A line longer
  // than kLineLimit is consumed to its end and gives ErrLineTooLong. The context's cause when it
  // ends first.
  base::Task<base::Result<std::string>> line(const base::Context& ctx) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Writes the prompt on out, switches the echo off when hide is set and echo_off is given
// ("cannot hide the typing: %w" when that fails; nothing is read), reads one line, and puts the
// echo back (and writes the newline the hidden Enter did not) on every way out. The end of
// input with nothing read is ErrNoInput.
base::Task<base::Result<base::Secret>> readSecret(const base::Context& ctx,
                                                  const LineReader& reader, bool hide,
                                                  std::string_view prompt, std::ostream& out,
                                                  const EchoOffFunc& echo_off);

}  // namespace velmora::term
