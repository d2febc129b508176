// Bridge and chipset identification on the PCI bus.
#pragma once

#include "dev/bus/bus.h"

namespace rk {

extern device* tekbios_dev;  // the PIIX4 PCI-ISA bridge, through which the board's BIOS flash is reached

const char* pcib_match(device* dev);
const char* eisab_match(device* dev);
const char* isab_match(device* dev);
const char* chip_match(device* dev);
// "PCI to ... bridge (vendor=.... device=....)" in an M_DEVBUF allocation, or null.
char* pci_bridge_type(device* dev);
// Remembers the Teknor board's BIOS bridge; on a verbose boot prints what a chipset's
// register-description table says of it.
void chipset_attach(device* dev, int unit);
void config_teknorbios(device* dev);

}  // namespace rk
