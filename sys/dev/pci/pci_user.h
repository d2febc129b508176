// The pieces of /dev/pci's requests that do not touch the caller's memory, for testing.
#pragma once

#include "dev/pci/pcivar.h"

namespace rk {

constexpr int PCI_CDEV_MAJOR = 78;
// More patterns than any list of functions needs; the copy of a longer list would pin memory.
constexpr uint32_t PCI_GETCONF_MAX_PATTERNS = 1024;

// Answers a continuation of a changed list or one past the end; true when answered.
bool pci_getconf_early(pci_getconf_request* cio);
// 0, or EINVAL with status "error" when the pattern count and length disagree.
[[nodiscard]] int pci_getconf_check_patterns(pci_getconf_request* cio);
// Copies the matching records from the request's offset to its (user) match buffer.
[[nodiscard]] int pci_getconf_walk(pci_getconf_request* cio, const pci_match_conf* patterns, size_t npatterns);
// Read or write register: 0 or ENODEV for a bad width; no check that the function exists.
[[nodiscard]] int pci_register_io(u_long cmd, pci_register_request* io);

}  // namespace rk
