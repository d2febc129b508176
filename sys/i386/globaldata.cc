// The one per-processor record.
#include "i386/globaldata.h"

namespace rk {

globaldata gd;

}  // namespace rk
