// Stand-in: the boot-device list of a plain PC, waiting for the chassis's CMOS list (board
// kinds 2 and 3): every disk is in the list and none is ever taken off it.
#include "chassis/crvhost_bootmask.h"

namespace rk {

int crvhost_is_in_bootmask(int) { return 1; }

void crvhost_remove_from_bootmask(int) {}

}  // namespace rk
