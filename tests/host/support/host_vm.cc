// Host stand-in for kernel virtual memory: the kernel map is one anonymous mapping, so
// every map carved from it is real memory. kmem_map is carved at once, as start-up does, so
// every test can malloc.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "i386/pmap.h"
#include "kern/malloc.h"
#include "vm/vm_kern.h"
#include "vm/vm_page.h"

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

static struct KernelMapInit {
    KernelMapInit() {
        void* p = mmap(nullptr, kKernelMapSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("host kernel map");
            std::abort();
        }
        auto base = reinterpret_cast<uintptr_t>(p);
        kmem_init(static_cast<vm_offset_t>(base), static_cast<vm_offset_t>(base + kKernelMapSize));
        cnt.v_page_count = cnt.v_free_count = 65536;  // a 256 MB machine
        physmem = Maxmem = 65536;
        kmeminit(nullptr);
    }
} kernel_map_init;

}  // namespace host
}  // namespace rk
