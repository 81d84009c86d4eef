#include "screen-helper/src/backend/backend.h"

namespace velmora::helper::backend {

std::string_view ErrorWord(HelperErrorCode code) {
  switch (code) {
    case HelperErrorCode::kNoCapture:
      return "no_capture";
    case HelperErrorCode::kNoEncoder:
      return "no_encoder";
    case HelperErrorCode::kFailed:
      return "failed";
  }
  return "failed";
}

}  // namespace velmora::helper::backend
