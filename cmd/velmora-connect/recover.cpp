// The recover command: finishes an install or update that was interrupted.
#include "cmd/velmora-connect/recover.h"

#include <ostream>

#include "cmd/velmora-connect/update.h"

namespace velmora::connect {

int recoverWith(Args args, app a, const updateSystem& sys) {
  if (!args.empty()) {
    *a.errOut << "error: recover takes no arguments\n";
    return 2;
  }
  if (!a.isRoot) {
    *a.errOut << "error: recovering an update needs administrator rights. Open a terminal as "
                 "administrator and run: velmora-connect recover\n";
    return 1;
  }
  if (auto ok = Recover(*a.out, sys); !ok) {
    *a.errOut << "error: " << ok.error().Message() << "\n";
    return base::Is(ok.error(), ErrUndoIncomplete) ? 3 : 1;
  }
  return 0;
}

}  // namespace velmora::connect
