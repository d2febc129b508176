// The video adapters' access to the ISA bus, set up before the console is chosen.
#pragma once

namespace rk {

void vga_isa_setup();

}  // namespace rk
