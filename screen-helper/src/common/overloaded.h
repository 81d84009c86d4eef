// One visitor made of several lambdas, for std::visit over the helper's variants.
#pragma once

namespace velmora::helper {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace velmora::helper
