// What the session loop needs of the helper pipe, so the loop runs on a fake pipe in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace velmora::helper::pipe {

// What the session loop needs of the pipe. Used on the session thread only.
class HelperPipe {
 public:
  virtual ~HelperPipe() = default;
  // The bytes that have arrived, at most the buffer's size, without waiting: 0 when none wait.
  // An error when the pipe failed or the connector closed its end.
  virtual base::Result<std::size_t> ReadAvailable(std::span<uint8_t> buffer) = 0;
  // Writes every byte, waiting until the connector has taken them.
  virtual base::Result<void> WriteAll(std::span<const uint8_t> bytes) = 0;
};

}  // namespace velmora::helper::pipe
