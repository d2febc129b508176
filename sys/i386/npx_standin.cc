// Stand-in until FPU switching lands: no process owns the FPU, so there is nothing to save.
#include "i386/globaldata.h"
#include "i386/npx.h"

namespace rk {

__attribute__((weak)) void npxsave(save87*) { npxproc = nullptr; }
__attribute__((weak)) void npxexit(proc* p) {
    if (npxproc == p) npxproc = nullptr;
}

}  // namespace rk
