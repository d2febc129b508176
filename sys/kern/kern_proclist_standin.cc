// Stand-in: the live and zombie process lists, waiting for the process issue (fork and exit
// link processes onto them). Empty until then.
#include "kern/proclist.h"

namespace rk {

proclist allproc;
proclist zombproc;

}  // namespace rk
