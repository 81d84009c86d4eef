#include "internal/winpipe/pipe.h"

#include <algorithm>

namespace velmora::winpipe {

bool Identity::Has(std::string_view sid) const {
  return User == sid || std::find(Groups.begin(), Groups.end(), sid) != Groups.end();
}

}  // namespace velmora::winpipe
