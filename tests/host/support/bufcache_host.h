// Host set-up of the buffer cache's memory: `Nbuf` headers, the hash and the buffers' map carved
// from the kernel map, once per test program (the buffers' windows are fixed for good).
#pragma once

#include <vector>

#include "vfs/bio/buf.h"
#include "vm/map/vm_map.h"
#include "vm/vm_kern.h"

namespace rk::host {

// True on the call that set the memory up, false on every later one.
template <int Nbuf>
bool bufcache_setup_once() {
    static bool ready;
    if (ready) return false;
    static buf headers[Nbuf];
    nbuf = Nbuf;
    bufarray = headers;
    static std::vector<char> hash(4096 * sizeof(void*));
    (void)bufhashinit(reinterpret_cast<vm_offset_t>(hash.data()));
    vm_offset_t lo, hi;
    buffer_map = kmem_suballoc(kernel_map, &lo, &hi, static_cast<vm_size_t>(Nbuf) * BKVASIZE);
    ready = true;
    return true;
}

}  // namespace rk::host
