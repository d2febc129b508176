// A loadable module built by our toolchain and linked as the module loader needs (a shared
// object at base 0 with two loadable segments): a declared module, data pointing into the
// kernel and into itself, and a call into the kernel.
#include "kern/linker/module.h"

extern "C" {
extern int kern_word;
int kern_fn(int);
int sample_data = 5;
int* sample_ptr = &kern_word;
int* self_ptr = &sample_data;
int sample_call(int x) { return kern_fn(x) + sample_data; }
}

namespace rk {
namespace {
moduledata sample_mod = {"kld_sample", nullptr, nullptr};
}
DECLARE_MODULE(kld_sample, sample_mod, STARTUP_DRIVERS, STARTUP_ORDER_MIDDLE);
}  // namespace rk
