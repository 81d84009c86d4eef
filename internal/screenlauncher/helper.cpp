#include "internal/screenlauncher/helper.h"

namespace velmora::screenlauncher {

LineFate HelperLine(int n) {
  if (n <= kOutputLines) return LineFate::kLogged;
  if (n == kOutputLines + 1) return LineFate::kCapped;
  return LineFate::kDropped;
}

}  // namespace velmora::screenlauncher
