// Interface lists (stand-in until interface lists land: no list exists).
#include "kern/errno.h"
#include "net/iflist.h"

namespace rk {

int iflt_find(mbuf*, iflist** out) {
    *out = nullptr;
    return ENOENT;
}
int iflt_nhrequest(iflist*, rnh** out) {
    *out = nullptr;
    return ENOENT;
}
void iflt_unref(iflist*) {}

}  // namespace rk
