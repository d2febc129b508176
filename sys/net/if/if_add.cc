// Add handlers: drivers of pseudo devices register a handler by device-name prefix, and a
// device add request goes to the handler with the longest prefix of the new name.
#include "kern/support/container_of.h"
#include "kern/errno.h"
#include "kern/systm.h"
#include "net/if/if_request.h"
#include "net/net_notify.h"

namespace rk {

patricia_root ifd_addroot;

namespace {

patricia_root* addroot() {
    static bool ready;
    if (!ready) {
        static_assert(offsetof(ifd_add_handler, ah_prefix) == sizeof(patricia_node), "the key follows the node");
        patricia_root_init(&ifd_addroot, false, IFD_ADD_PREFIX_MAX, 0);
        ready = true;
    }
    return &ifd_addroot;
}

ifd_add_handler* handler_of(patricia_node* n) {
    return container_of(n, &ifd_add_handler::ah_node);
}

}  // namespace

void ifd_add_register(ifd_add_handler* h) {
    size_t len = 0;
    while (len < IFD_ADD_PREFIX_MAX && h->ah_prefix[len] != '\0') len++;
    if (len == 0 || len >= IFD_ADD_PREFIX_MAX || h->ah_fn == nullptr) panic("ifd_add_register bad register");
    patricia_root* root = addroot();
    if (patricia_get(root, static_cast<u_int>(len + 1), h->ah_prefix) != nullptr) panic("ifd_add_register already registered");
    patricia_node_init_length(&h->ah_node, static_cast<u_int>(len + 1));
    if (!patricia_add(root, &h->ah_node)) panic("ifd_add_register already registered");
}

void ifd_add_unregister(ifd_add_handler* h) {
    if (!patricia_delete(addroot(), &h->ah_node)) panic("ifd_add_unregister not registered");
}

ifd_add_handler* ifd_add_find(u_int namelen, const char* name) {
    if (namelen == 0 || name == nullptr) return nullptr;
    return handler_of(patricia_name_match(addroot(), namelen, name));
}

int ifd_add_request(int op, u_int namelen, const char* name, ifd_add_handler** out) {
    *out = nullptr;
    switch (op) {
    case RTM_OP_GET:
        *out = ifd_add_find(namelen, name);
        return *out != nullptr ? 0 : ENOENT;
    case RTM_OP_GETNEXT: {
        if (namelen == 0 || name == nullptr) {
            *out = handler_of(patricia_find_next(addroot(), nullptr));
        } else {
            char key[IFD_ADD_PREFIX_MAX] = {};
            u_int len = namelen < IFD_ADD_PREFIX_MAX - 1 ? namelen : IFD_ADD_PREFIX_MAX - 1;
            memcpy(key, name, len);
            *out = handler_of(patricia_getnext(addroot(), len + 1, key, false));
        }
        return *out != nullptr ? 0 : ENOENT;
    }
    default:
        return EOPNOTSUPP;
    }
}

}  // namespace rk
