// Choice of the FPU-based block routines from the measured zeroing times, and the SIGFPE code
// table of FPU errors. Plain logic: runs on the host too.
#include "i386/base/md_var.h"
#include "i386/cpu/identcpu.h"
#include "i386/npx/npx.h"
#include "kern/systm.h"

namespace rk {

bool npx_should_time(int cls, bool exists, bool ex16) { return cls == CPUCLASS_586 && exists && ex16; }

bool npx_select_routines(long fpu_usec, long int_usec, int flags, const npx_block_routines& fpu) {
    if (fpu_usec >= int_usec * 4 / 5) return false;
    if ((flags & NPX_KEEP_BCOPY) == 0) {
        bcopy_vector = fpu.bcopy;
        ovbcopy_vector = fpu.bcopy;
    }
    if ((flags & NPX_KEEP_BZERO) == 0) bzero = fpu.bzero;
    if ((flags & NPX_KEEP_USERCOPY) == 0) {
        copyin_vector = fpu.copyin;
        copyout_vector = fpu.copyout;
    }
    return true;
}

// Exception bits of the status word, and the SIGFPE codes they map to.
enum : uint8_t { FPE_IE = 0x01, FPE_DE = 0x02, FPE_ZE = 0x04, FPE_OE = 0x08, FPE_UE = 0x10, FPE_PE = 0x20,
                 FPE_SF = 0x40 };
enum : uint8_t { FPE_FLTDIV = 3, FPE_FLTOVF = 4, FPE_FLTUND = 5, FPE_FLTRES = 6, FPE_FLTINV = 7,
                 FPE_FLTSUB = 8 };

// One entry: the highest-priority exception among the bits decides.
static constexpr uint8_t fpe_code(unsigned bits) {
    if (bits & FPE_IE) return (bits & FPE_SF) ? FPE_FLTSUB : FPE_FLTINV;
    if (bits & FPE_ZE) return FPE_FLTDIV;
    if (bits & FPE_DE) return FPE_FLTUND;
    if (bits & FPE_OE) return FPE_FLTOVF;
    if (bits & FPE_UE) return FPE_FLTUND;
    if (bits & FPE_PE) return FPE_FLTRES;
    if (bits & FPE_SF) return FPE_FLTSUB;
    return 0;
}

struct fpe_table {
    uint8_t codes[128];
    constexpr fpe_table() : codes() {
        for (unsigned i = 0; i < 128; i++) codes[i] = fpe_code(i);
    }
};
static constexpr fpe_table fpe_built;

const uint8_t (&fpetable)[128] = fpe_built.codes;

}  // namespace rk
