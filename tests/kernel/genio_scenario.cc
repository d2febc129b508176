// Generic I/O from a user program: its process starts with a writable file of the root on
// descriptors 0 (read and write) and 1 (read only) and a file of another kind on 2.
#include "i386/pmap/pmap.h"
#include "kern/cred/ucred.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/pipe/pipe.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/support/malloc.h"
#include "ktest.h"
#include "user_run.h"
#include "vfs/vnode/vnode.h"
#include "vm/map/vm_map.h"
#include "vm/vm_kern.h"


namespace rk {

namespace {

namespace genio {
proc_limits limits;
proc_cred cred;
constexpr char TEXT[] = "hello, world\n";
constexpr const char* PATH = "/tmp/genio";
vnode* vp;

void open_file(proc* p, int16_t type, uint16_t flags) {
    file* fp;
    int fd;
    if (falloc(p, &fp, &fd) != 0) return;
    fp->f_flag = flags;
    fp->f_type = type;
    if (type == DTYPE_VNODE) {
        vref(vp);
        fp->f_data = vp;
        fp->f_ops = &vnops;
    }
}

// A process with a credential, no limits and an empty descriptor table.
void setup_plain(proc* p) {
    for (rlimit& r : limits.pl_rlimit) r = {RLIM_INFINITY, RLIM_INFINITY};
    limits.p_cpulimit = RLIM_INFINITY;
    cred.pc_ucred = crget();
    p->p_cred = &cred;
    p->p_limit = &limits;
    p->p_leader = p;
    p->p_fd = fdinit(p);
}

void setup(proc* p) {
    setup_plain(p);
    if (vp == nullptr) return;
    open_file(p, DTYPE_VNODE, FREAD | FWRITE);
    open_file(p, DTYPE_VNODE, FREAD);
    open_file(p, DTYPE_SOCKET, FREAD | FWRITE);
}

void teardown(proc* p) {
    fdfree(p);
    crfree(cred.pc_ucred);
    p->p_cred = nullptr;
    p->p_limit = nullptr;
}
}  // namespace genio

ktest::user_outcome run_with(const ktest::user_image& prog, void (*setup)(proc*)) {
    ktest::user_run_setup = setup;
    ktest::user_run_teardown = genio::teardown;
    const char* argv[] = {prog.name};
    ktest::user_outcome o = ktest::user_run(prog, argv, 1);
    ktest::user_run_setup = nullptr;
    ktest::user_run_teardown = nullptr;
    return o;
}

}  // namespace

KSCENARIO(user_genio, STARTUP_ROOT_FDTAB) {
    ktest::TestCalls calls;
    int files = nfiles;
    uint32_t records = M_FILE->ks_inuse;
    KCHECK(ktest::root_file(genio::PATH, genio::TEXT, sizeof genio::TEXT - 1, 0644) == 0 &&
               (genio::vp = ktest::root_vnode(genio::PATH)) != nullptr,
           "the file is written in the root");
    ktest::user_outcome o = run_with({"genio_test"}, genio::setup);
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the generic I/O program passed every check");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
    KCHECK(genio::vp != nullptr && genio::vp->v_usecount == 1, "its files let go of the vnode: the scenario's own use is left");
    KCHECK_EQ(nfiles, files, "its open files are gone with its table");
    KCHECK_EQ(M_FILE->ks_inuse, records, "and so are their records");
    if (genio::vp != nullptr) vrele(genio::vp);
}

// The kernel page tables as the kernel pmap sees them: its resident count less the pageable
// pages it maps (what it counts), and the valid entries outside every kernel map entry
// (space freed with its entries left behind).
namespace {

struct kernel_ptes {
    int32_t uncounted;
    int stray;
};

kernel_ptes kernel_ptes_now() {
    kernel_ptes k = {kernel_pmap->pm_stats.resident_count, 0};
    vm_map_lock_read(kernel_map);
    for (vm_offset_t va = vm_map_min(kernel_map); va < kernel_vm_end && va >= vm_map_min(kernel_map);) {
        uint32_t pde = kernel_pmap->pm_pdir[va >> PDRSHIFT];
        if (!(pde & PG_V) || (pde & PG_PS)) {
            va = (va + NBPDR) & ~(NBPDR - 1);
            continue;
        }
        uint32_t pte = *pmap_pte_quick(kernel_pmap, va);
        if (pte & PG_MANAGED) k.uncounted--;
        vm_map_entry* e;
        if ((pte & PG_V) && !vm_map_lookup_entry(kernel_map, va, &e)) k.stray++;
        va += PAGE_SIZE;
    }
    vm_map_unlock_read(kernel_map);
    return k;
}

}  // namespace

// The single-process pipe program; afterwards every pipe and its kernel space is gone.
KSCENARIO(user_pipes, STARTUP_DAEMONS) {
    ktest::TestCalls calls;
    cold = 0;
    int files = nfiles;
    uint32_t kva = amountpipekva;
    kernel_ptes ptes = kernel_ptes_now();
    ktest::user_outcome o = run_with({"pipe_test"}, genio::setup_plain);
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the pipe program passed every check");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
    KCHECK_EQ(nfiles, files, "its pipes are closed");
    KCHECK_EQ(nbigpipe, 0, "their big buffers are given back");
    KCHECK_EQ(amountpipekva, kva, "and so is their kernel space");
    kernel_ptes after = kernel_ptes_now();
    KCHECK_EQ(after.uncounted, ptes.uncounted, "the kernel pmap's count still matches the pageable pages it maps");
    KCHECK_EQ(after.stray, ptes.stray, "no page-table entry is left in freed kernel space");
}

}  // namespace rk
