// Stand-in until the process tables and descriptors land: the tunables the limit clamps and
// the per-uid hash read.
#include "kern/resourcevar.h"

namespace rk {

int maxproc = 276;
int maxprocperuid = 275;
int maxfilesperproc = 552;

}  // namespace rk
