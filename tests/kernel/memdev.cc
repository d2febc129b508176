// The memory devices and the device file system in the booted kernel: the switch in place,
// every node in the back plane with its owner and mode, and mappings refused where no page is.
#include "fs/devfs/devfs.h"
#include "i386/mem/mem.h"
#include "i386/pmap/pmap.h"
#include "ktest.h"

namespace rk {

KSCENARIO(memdev_nodes, STARTUP_CLOCKS) {
    cdevsw* sw = cdevsw_table[CDEV_MAJOR_MEM];
    KCHECK(sw != nullptr && strcmp(sw->d_name, "mem") == 0, "the memory switch has major 2");
    if (sw == nullptr) return;
    struct Node {
        const char* name;
        int minor;
        uint16_t gid, mode;
    };
    static const Node nodes[] = {
        {"mem", MEM_MINOR_MEM, 2, 0640},     {"kmem", MEM_MINOR_KMEM, 2, 0640}, {"null", MEM_MINOR_NULL, 0, 0666},
        {"random", MEM_MINOR_RANDOM, 0, 0644}, {"urandom", MEM_MINOR_URANDOM, 0, 0644},
        {"bios", MEM_MINOR_BIOS, 0, 0600},   {"zero", MEM_MINOR_ZERO, 0, 0666}, {"io", MEM_MINOR_IO, 0, 0600},
    };
    int right = 0;
    for (const Node& n : nodes) {
        devfs_name* nm = dev_findname(nullptr, n.name);
        if (nm != nullptr && nm->dnp->type == DEV_CDEV && nm->dnp->by.Dev.dev == makedev(CDEV_MAJOR_MEM, n.minor) &&
            nm->dnp->uid == 0 && nm->dnp->gid == n.gid && nm->dnp->mode == n.mode)
            right++;
    }
    KCHECK_EQ(right, 8, "the eight nodes are in the device file system's back plane, owned and moded");
    devfs_node* fd;
    KCHECK_EQ(dev_finddir("fd", nullptr, false, &fd), 0, "the descriptor devices sit in a directory of their own");

    specinfo* kmem = makedev(CDEV_MAJOR_MEM, MEM_MINOR_KMEM);
    vm_offset_t text = 0xc0100000;
    KCHECK_EQ(sw->d_mmap(kmem, text, 1), static_cast<int>(pmap_kextract(text) >> PAGE_SHIFT),
              "kmem maps the kernel's text to its frame");
    KCHECK_EQ(sw->d_mmap(kmem, 0xff000000, 1), -1, "an unmapped kernel address has no frame (not frame 0)");
    KCHECK_EQ(sw->d_mmap(kmem, 0x1000, 1), -1, "nor a user address");
    KCHECK_EQ(sw->d_mmap(makedev(CDEV_MAJOR_MEM, MEM_MINOR_MEM), 0x5000, 1), 5, "mem maps frames one to one");
    KCHECK_EQ(sw->d_mmap(makedev(CDEV_MAJOR_MEM, MEM_MINOR_NULL), 0, 1), -1, "null cannot be mapped");
    KCHECK(iszerodev(makedev(CDEV_MAJOR_MEM, MEM_MINOR_ZERO)), "zero is known to the mapping code");
}

}  // namespace rk
