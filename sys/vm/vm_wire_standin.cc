// Stand-in: waits for the process VM services (vslock and vsunlock through
// vm_map_pageable). Nothing pages out yet, so a user range stays put without wiring.
#include "vm/vm_wire.h"

namespace rk {

void vslock(void*, size_t) {}
void vsunlock(void*, size_t) {}

}  // namespace rk
