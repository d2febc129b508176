// Stand-in until descriptors land (file descriptors and open files): the per-process file
// limit the open-files clamp reads.
#include "kern/resourcevar.h"

namespace rk {

int maxfilesperproc = 552;

}  // namespace rk
