// Stand-in: waits for the process tables, which own maxproc and maxprocperuid.
#include "kern/sysctl.h"

namespace rk {

int maxproc = 276;
int maxprocperuid = 275;

}  // namespace rk
