// Stand-in until kernel event queues land: no descriptor ever has event registrations
// (every table's event-note list size stays -1), so there is nothing to drop.
#include "kern/filedesc.h"

namespace rk {

void knote_fdclose(proc*, int) {}

}  // namespace rk
