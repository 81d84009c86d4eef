#include "internal/svcswitch/winpath.h"

namespace velmora::svcswitch::detail {

char nativeSeparator() { return '/'; }

}  // namespace velmora::svcswitch::detail
