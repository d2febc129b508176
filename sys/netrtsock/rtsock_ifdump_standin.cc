// Stand-in until the interface messages land: the interface dump of net.routetable
// writes nothing and succeeds.
#include "netrtsock/rtsock_sysctl.h"

namespace rk {

int sysctl_dumpifs(rts_walkarg*) { return 0; }

}  // namespace rk
