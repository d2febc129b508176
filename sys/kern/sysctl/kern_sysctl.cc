// Registration of sysctl entries: static ones from the linker set sysctl_set at start-up,
// dynamic ones from modules and drivers. Runs without a lock (start-up, module load/unload).
#include "kern/kernel.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

SET_DECLARE(sysctl_set);

namespace rk {

sysctl_oid_list sysctl__children;

sysctl_oid* sysctl_find_child(sysctl_oid_list* list, const char* name) {
    for (sysctl_oid* p = list->first; p != nullptr; p = p->oid_next)
        if (strcmp(p->oid_name, name) == 0) return p;
    return nullptr;
}

// The automatic number: one past the largest in the list, at least OID_AUTO_FIRST.
static int32_t sysctl_auto_number(const sysctl_oid_list* list) {
    int32_t n = OID_AUTO_FIRST - 1;
    for (const sysctl_oid* p = list->first; p != nullptr; p = p->oid_next)
        if (p->oid_number > n) n = p->oid_number;
    return n + 1;
}

void sysctl_register_oid(sysctl_oid* oid) {
    sysctl_oid_list* parent = oid->oid_parent;
    if (sysctl_oid* p = sysctl_find_child(parent, oid->oid_name)) {
        if (sysctl_is_node(p)) {
            p->oid_refcnt++;
        } else {
            printf("can't re-use a leaf (%s)!\n", p->oid_name);
        }
        return;
    }
    if (oid->oid_number == OID_AUTO) oid->oid_number = sysctl_auto_number(parent);
    // After the last entry whose number is not greater: equal numbers keep registration order.
    sysctl_oid** at = &parent->first;
    while (*at != nullptr && (*at)->oid_number <= oid->oid_number) at = &(*at)->oid_next;
    oid->oid_next = *at;
    *at = oid;
}

void sysctl_unregister_oid(sysctl_oid* oid) {
    for (sysctl_oid** at = &oid->oid_parent->first; *at != nullptr; at = &(*at)->oid_next) {
        if (*at == oid) {
            *at = oid->oid_next;
            oid->oid_next = nullptr;
            return;
        }
    }
}

void sysctl_register_set(void** begin, void** limit) {
    for (void** p = begin; p < limit; p++)
        if (*p != nullptr) sysctl_register_oid(static_cast<sysctl_oid*>(*p));
}

void sysctl_unregister_set(void** begin, void** limit) {
    for (void** p = begin; p < limit; p++)
        if (*p != nullptr) sysctl_unregister_oid(static_cast<sysctl_oid*>(*p));
}

static void sysctl_register_all(void*) {
    sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
}
SYSINIT(sysctl, STARTUP_KMEM, STARTUP_ORDER_LAST, sysctl_register_all, nullptr);

}  // namespace rk
