// Host-bridge discovery under the nexus.
#pragma once

#include "dev/pci/pcivar.h"

namespace rk {

// The bridge's description and, through busnum, the PCI bus it carries; null when the
// function is not a host bridge.
const char* nexus_pcib_is_host_bridge(const pci_cfg_snapshot* cfg, uint32_t id, uint8_t cls, uint8_t subcls,
                                      uint8_t* busnum);
// Adds a "pcib" child of parent for each host bridge on the bus; how many.
int nexus_pcib_scan_bus(device* parent, unsigned bus, bool* saw_824xx);

// Set by the ECC set-up of a host bridge that can tell multi-bit memory errors; the NMI
// handler calls it on a memory-parity NMI. Null otherwise.
extern void (*ecc_mbe_check)();
// Report the error-correction mode, turn multi-bit error reporting on and install the check.
void intel82443bx_ecc_setup(const pci_cfg_snapshot* cfg);
void serverworksle_ecc_setup(const pci_cfg_snapshot* cfg);

}  // namespace rk
