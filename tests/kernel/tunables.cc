// Tunables out of range are said and replaced by the defaults: the kernel boots as without them.
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"
#include "ktest.h"
#include "vm/page/vm_page.h"

namespace rk {

// Run with kern.vm.kmem.size=1 kern.ipc.nmbclusters=0 kern.ipc.nmbufs=-1.
KSCENARIO(tunables_out_of_range, STARTUP_MBUF) {
    KCHECK_EQ(ktest::console_count("kern.vm.kmem.size=1 out of range"), 1, "the allocator size is refused");
    KCHECK_EQ(ktest::console_count("kern.ipc.nmbclusters=0 out of range"), 1, "the cluster count is refused");
    KCHECK_EQ(ktest::console_count("kern.ipc.nmbufs=-1 out of range"), 1, "the mbuf count is refused");
    KCHECK(vm_kmem_size >= 0xc00000, "the allocator has its default size");
    KCHECK(M_TEMP->ks_limit > 0, "types have a limit");
    KCHECK_EQ(nmbufs, 4 * nmbclusters, "the pools have their default sizes");
    void* p = malloc(100, M_TEMP, M_NOWAIT);
    KCHECK(p != nullptr, "malloc works");
    if (p != nullptr) free(p, M_TEMP);
    int types = 0;
    for (malloc_type* k = kmemstatistics; k != nullptr && types < 10000; k = k->ks_next) types++;
    KCHECK(types < 10000, "the statistics list ends");
}

}  // namespace rk
