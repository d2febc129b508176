// The interface hierarchy as start-up leaves it.
#include "ktest.h"
#include "net/if/if.h"

namespace rk {

KSCENARIO(ifinit, STARTUP_EXEC) {
    auto* local = static_cast<ifd*>(ift_lookup(&ifdevtable, 0));
    KCHECK(local != nullptr && strcmp(local->ifd_name, ".local.") == 0, "\".local.\" is device 0");
    KCHECK(ifl_lookup(0) != nullptr, "its unit 0 is logical unit 0");
    auto* lo = static_cast<ifd*>(ift_lookup(&ifdevtable, 6));
    KCHECK(lo != nullptr && strcmp(lo->ifd_name, "lo0") == 0, "lo0 is device 6");
    KCHECK(ifd_find("lo0", 3) == lo, "lo0 is found by name");
    KCHECK(lo != nullptr && lo->ifd_attr[IFDA_MEDIA] == 24 && lo->ifd_traffic[19] == 3,
           "lo0 carries the loopback media type and counter kind");
}

}  // namespace rk
