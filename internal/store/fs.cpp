#include "internal/store/fs.h"

namespace velmora::store::fs {
namespace {

Hooks& Installed() {
  static Hooks hooks;
  return hooks;
}

}  // namespace

ScopedHooks::ScopedHooks(Hooks hooks) { Installed() = std::move(hooks); }

ScopedHooks::~ScopedHooks() { Installed() = Hooks{}; }

const Hooks& detail::CurrentHooks() { return Installed(); }

}  // namespace velmora::store::fs
