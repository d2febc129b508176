// Disks over the loader's files (tests/kernel/disk_image.py preloads them and compares the
// digests the programs print with the host's): md0 is the image in place, the root choice
// names it, and a program reads /dev/rmd0 as root and is refused as uid 1000; over an MBR image
// the slice nodes read back as the host's partition table places them; vn0 attached
// to a compressed image reads back, and a unit is configured by root only.
#include "dev/disk/diskslice.h"
#include "dev/md/md.h"
#include "i386/autoconf/autoconf.h"
#include "kern/conf/conf.h"
#include "kern/cred/ucred.h"
#include "kern/linker/linker_preload.h"
#include "kern/proc/proc.h"
#include "kern/systm.h"
#include "ktest.h"
#include "user_run.h"


namespace rk {

namespace {

void user_setup(proc* p) {
    ktest::fd_process_setup(p);
    p->p_cred->pc_ucred->cr_uid = 1000;
}

ktest::user_outcome run_program(const ktest::user_image& prog, bool root = true, const char* mode = nullptr) {
    cold = 0;  // the program's disk reads wait for their buffers
    ktest::user_run_setup = root ? ktest::fd_process_setup : user_setup;
    ktest::user_run_teardown = ktest::fd_process_teardown;
    const char* argv[] = {prog.name, mode != nullptr ? mode : root ? "root" : "user"};
    ktest::user_outcome o = ktest::user_run(prog, argv, 2);
    ktest::user_run_setup = nullptr;
    ktest::user_run_teardown = nullptr;
    return o;
}

}  // namespace

KSCENARIO(user_md, STARTUP_DAEMONS) {
    ktest::TestCalls calls;
    caddr_t image = preload_search_by_type("md_image");
    KCHECK(image != nullptr, "an image is preloaded");
    if (image == nullptr) return;
    uint8_t* addr = *reinterpret_cast<uint8_t**>(preload_search_info(image, MODINFO_ADDR));
    uint32_t size = *reinterpret_cast<uint32_t*>(preload_search_info(image, MODINFO_SIZE));
    auto* sc = static_cast<md_s*>(makedev(MD_MAJOR, dkmakeminor(0, WHOLE_DISK_SLICE, RAW_PART))->si_drv1);
    KCHECK(sc != nullptr && sc->type == md_type::preload && sc->pl_ptr == addr, "md0 is the image, in place");
    KCHECK(sc != nullptr && sc->nsect == size / MD_SECTOR, "md0 has the image's whole sectors");
    KCHECK(mdrootready && rootdevnames[0] != nullptr && strcmp(rootdevnames[0], "ufs:/dev/md0c") == 0,
           "the root choice is md0c");
    const ktest::user_image prog = {"md_test"};
    KCHECK_EQ(run_program(prog).wstatus, w_exitcode(0, 0), "the md program passed every check as root");
    KCHECK_EQ(run_program(prog, false).wstatus, w_exitcode(0, 0), "and as uid 1000");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
}

// md0 over an MBR image made by the host's sfdisk: the program prints each slice's digest.
KSCENARIO(user_md_slices, STARTUP_DAEMONS) {
    ktest::TestCalls calls;
    const ktest::user_image prog = {"md_test"};
    KCHECK_EQ(run_program(prog, true, "slices").wstatus, w_exitcode(0, 0), "the slice reads passed every check");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
}

KSCENARIO(user_vn, STARTUP_DAEMONS) {
    ktest::TestCalls calls;
    const ktest::user_image prog = {"vn_test"};
    KCHECK_EQ(run_program(prog).wstatus, w_exitcode(0, 0), "the vn program passed every check as root");
    KCHECK_EQ(run_program(prog, false).wstatus, w_exitcode(0, 0), "and as uid 1000");
    KCHECK_EQ(ktest::console_count("user FAIL"), 0, "no user check failed");
}

// Sequential reads of md0 (make bench, through disk_image.py md-bench).
KSCENARIO(user_md_bench, STARTUP_DAEMONS) {
    ktest::TestCalls calls;
    ktest::user_outcome o = run_program({"md_bench"});
    KCHECK_EQ(o.wstatus, w_exitcode(0, 0), "the md benchmark ran");
}

}  // namespace rk
