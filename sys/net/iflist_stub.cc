// Interface lists (stand-in until interface lists land: no list exists unless a test stands
// one in through iflt_stub_nh).
#include "kern/errno.h"
#include "net/iflist.h"

namespace rk {

rnh* iflt_stub_nh;

int iflt_find(mbuf*, iflist** out) {
    *out = nullptr;
    return iflt_stub_nh != nullptr ? 0 : ENOENT;
}
int iflt_nhrequest(iflist*, rnh** out) {
    *out = iflt_stub_nh;
    return iflt_stub_nh != nullptr ? 0 : ENOENT;
}
void iflt_unref(iflist*) {}

}  // namespace rk
