// Host set-up for the mbuf pools: sizing from tunables, mb_map inside a kmem_map carved from
// the host kernel map, the first pages. Once per test program: the pools never shrink.
#pragma once

#include <string>
#include <vector>

#include "ipc/mbuf/mbuf.h"
#include "kern/start/kern_environment.h"
#include "vm/page/vm_page.h"
#include "vm/vm_kern.h"

namespace rk::host {

// Sets the kernel environment to the given name=value entries.
inline void set_env(const std::vector<std::string>& entries) {
    static std::string block;
    block.clear();
    for (const auto& e : entries) {
        block += e;
        block.push_back('\0');
    }
    block.push_back('\0');
    kern_envp = block.data();
}

// Sizes the pools from `pages` of memory and the entries, then builds mb_map and the pools.
inline void mbuf_setup(u_int pages, const std::vector<std::string>& env) {
    set_env(env);
    cnt.v_page_count = pages;
    mbmap_init(nullptr);
    if (kmem_map == nullptr) {
        vm_offset_t min, max;
        kmem_map = kmem_suballoc(kernel_map, &min, &max, 16u << 20);
    }
    mb_map_startup();
    mbinit(nullptr);
    kern_envp = nullptr;
}

// The pools most tests use, set up once per program.
inline void mbuf_setup_once() {
    static bool done;
    if (done) return;
    done = true;
    mbuf_setup(65536, {"kern.ipc.nmbclusters=256", "kern.ipc.nmbufs=1024"});
}

// Mbufs and clusters handed out and not yet freed.
inline int mbufs_in_use() { return static_cast<int>(mbstat.m_mbufs - mbstat.m_mtypes[MT_FREE]); }
inline int clusters_in_use() { return static_cast<int>(mbstat.m_clusters - mbstat.m_clfree); }

}  // namespace rk::host
