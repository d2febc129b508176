// Stand-in until kernel modules land: module_setspecific on the stand-in record.
#include "kern/module.h"

namespace rk {

void module_setspecific(module_t mod, void* datap) { mod->data = *static_cast<intptr_t*>(datap); }

}  // namespace rk
