// The socket calls from a user program: the routing-socket program runs as the superuser
// with one open file that is not a socket on descriptor 0; its sockets and files are gone
// with its table. And the sendfile windows in the running kernel: a page mapped through one,
// shared by a second reference, and released by the last.
#include "i386/pmap/pmap.h"
#include "ipc/mbuf/sf_buf.h"
#include "ipc/socket/socketvar.h"
#include "kern/cred/ucred.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/proc/proc.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/support/malloc.h"
#include "ktest.h"
#include "machine/pmap_pv.h"
#include "user_run.h"
#include "vm/page/vm_page.h"


namespace rk {

KSCENARIO(user_sockets, STARTUP_ROOT_FDTAB) {
    ktest::TestCalls calls;
    int files = nfiles, sockets = numopensockets;
    ktest::user_run_setup = ktest::fd_process_setup;
    ktest::user_run_teardown = ktest::fd_process_teardown;
    const ktest::user_image prog = {"sock_test"};
    const char* argv[] = {"sock_test"};
    ktest::user_outcome o = ktest::user_run(prog, argv, 1);
    ktest::user_run_setup = nullptr;
    ktest::user_run_teardown = nullptr;
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the socket program passed every check");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
    KCHECK_EQ(nfiles, files, "its files are gone with its table");
    KCHECK_EQ(numopensockets, sockets, "and so are its sockets");
}

KSCENARIO(sendfile_windows, STARTUP_CONFIG_HOOKS) {
    KCHECK_EQ(sf_buf_free_count(), nsfbufs, "the pool is made at start-up");
    sf_buf* sf = sf_buf_alloc();
    vm_page* m = PHYS_TO_VM_PAGE(vm_page_alloc_phys());  // wired, in no object
    KCHECK(sf != nullptr && m != nullptr, "a window and a page");
    if (sf == nullptr || m == nullptr) return;
    sf->m = m;
    pmap_qenter(sf->kva, &m, 1);
    KCHECK_EQ(pmap_kextract(sf->kva + 8), m->phys_addr + 8, "the window maps the page");
    auto* bytes = reinterpret_cast<uint8_t*>(sf->kva);
    memset(bytes, 0x5a, PAGE_SIZE);
    KCHECK(bytes[0] == 0x5a && bytes[PAGE_SIZE - 1] == 0x5a, "and writes through it land");
    auto kva = reinterpret_cast<caddr_t>(sf->kva);
    sf_buf_ref(kva + 100, PAGE_SIZE);
    sf_buf_free(kva, PAGE_SIZE);
    KCHECK(m->wire_count == 1 && sf->m == m, "one reference left: the page stays wired");
    sf_buf_free(kva + 100, PAGE_SIZE);
    KCHECK(m->wire_count == 0 && sf->m == nullptr, "the last one unwires it");
    KCHECK_EQ(pmap_kextract(sf->kva), 0u, "and unmaps the window");
    KCHECK_EQ(sf_buf_free_count(), nsfbufs, "which is free again");
}

}  // namespace rk
