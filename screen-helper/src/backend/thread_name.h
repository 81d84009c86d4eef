// Names the calling thread as the system's tools show it.
#pragma once

#include <string_view>

namespace velmora::helper::backend {

// Long names are cut to what the system keeps.
void SetCurrentThreadName(std::string_view name);

}  // namespace velmora::helper::backend
