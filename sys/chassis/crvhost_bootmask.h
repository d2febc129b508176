// The routing engine's boot-device list as the ATA disk driver uses it: whether a disk may
// attach, and taking a failing disk off the list for the next boot.
#pragma once

namespace rk {

// Non-zero when ATA disk unit may attach.
int crvhost_is_in_bootmask(int unit);
void crvhost_remove_from_bootmask(int unit);

}  // namespace rk
