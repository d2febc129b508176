// Host stand-in below the VM system: a 256 MB machine of page records (no frame contents)
// and a kernel map over one anonymous mapping, brought up as VM start-up does, with kmem_map
// carved at once so that every test can malloc.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "i386/pmap/pmap.h"
#include "i386/pmap/pmap_pv.h"
#include "kern/support/malloc.h"
#include "vm/object/vm_object.h"
#include "vm/object/vm_pager.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"
#include "vm_host.h"

namespace rk {

vm_offset_t virtual_avail, virtual_end, kernel_vm_end;
void pmap_kenter(vm_offset_t, vm_paddr_t) {}
void pmap_kremove(vm_offset_t) {}
vm_paddr_t pmap_kextract(vm_offset_t va) { return va; }
void pmap_growkernel(vm_offset_t) {}

namespace host {

// Room for kmem_map of a 256 MB machine and a second one of over 256 MB (kmeminit_test).
// Much more leaves ASan too little address space under qemu-i386.
constexpr size_t kKernelMapSize = 384u << 20;
constexpr int kMachinePages = 65536;  // a 256 MB machine

static struct KernelMapInit {
    KernelMapInit() {
        void* p = ::mmap(nullptr, kKernelMapSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("host kernel map");
            std::abort();
        }
        static FakeMachine machine(kMachinePages, 0x100000, false);
        physmem = Maxmem = kMachinePages;
        vm_object_init();
        vm_map_startup();
        auto base = reinterpret_cast<uintptr_t>(p);
        kmem_init(static_cast<vm_offset_t>(base), static_cast<vm_offset_t>(base + kKernelMapSize));
        kmeminit(nullptr);
        vm_pager_init();
        static pv_entry pv_pool[8192];  // as pmap_init would, without touching every page
        pmap_pv_zone_boot(pv_pool, 8192);
        vm_init2();
        // Tests that run kmeminit again expect empty free lists; what vm_init2 took stays
        // allocated and the rest of its page is left unused.
        for (kmem_bucket& kb : bucket) kb.kb_next = kb.kb_last = nullptr;
    }
} kernel_map_init;

}  // namespace host
}  // namespace rk
