// The decoder's table of cases from raw frames, shared by the unit tests and the fuzz targets
// (whose seed corpus it is).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/screenproto/frame.h"

namespace velmora::screenproto::testcases {

struct DecoderCase {
  std::string name;
  Kind kind;
  Sender from;
  // Pushed in order into one decoder; every frame but the last must be accepted.
  std::vector<Bytes> frames;
  // The violation of the last frame; empty when it is accepted.
  std::string word;
  // When accepted: the last frame's message, or empty when it gives none (a chunk that is not
  // the last of its sequence).
  std::string message;
};

const std::vector<DecoderCase>& DecoderCases();

// A frame of a JSON text.
Bytes J(std::uint8_t code, std::string_view json);

}  // namespace velmora::screenproto::testcases
