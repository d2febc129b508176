// Host stand-ins for the machine side of shutdown and the crash dump: the reset and the
// halt throw, delays only add up, and physical memory is a test's buffer.
#include "host.h"
#include "host_shutdown.h"
#include "i386/base/pcb.h"
#include "kern/shutdown/shutdown.h"

namespace rk {

vm_offset_t dump_meta;
uint32_t* dump_map;
u_int dump_map_size;
pcb dumppcb;

void savectx(pcb*) {}
void cpu_panic_enter(const char* msg) { throw host::Panic(msg); }
void cpu_reset() { throw host::Panic("cpu_reset"); }
void DELAY(int usec) { host::delay_total_usec += usec; }

u_int pmap_compute_pages_to_dump() {
    if (host::dump_source == nullptr) throw host::Panic("no dump page source");
    return dump_mark_pages(dump_map, dump_map_size, *host::dump_source);
}

// The window of entry i is returned as base - i pages: callers add i pages themselves.
vm_offset_t pmap_kenter_temporary(vm_paddr_t pa, int i) {
    vm_offset_t va = pa < host::phys_mem.size() ? reinterpret_cast<vm_offset_t>(host::phys_mem.data() + pa) : pa;
    return va - static_cast<vm_offset_t>(i) * PAGE_SIZE;
}

namespace host {
long long delay_total_usec;
const dump_page_source* dump_source;
std::vector<uint8_t> phys_mem;
}  // namespace host

}  // namespace rk
