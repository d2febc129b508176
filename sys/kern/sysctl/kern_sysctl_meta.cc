// The meta node "sysctl": names to numbers, numbers to names, the walk over the tree, the
// format of an entry and the tree print-out. Its handlers run under the request lock.
#include "kern/support/malloc.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

SYSCTL_NODE(, CTL_SYSCTL, sysctl, CTLFLAG_RW, nullptr);

static bool sysctl_terminal(const sysctl_oid* oid) { return !sysctl_is_node(oid) || oid->oid_handler != nullptr; }

static void sysctl_print_list(const sysctl_oid_list* list, int level) {
    static const char* const kinds[] = {"\n", " Node\n", " Int\n", " String\n", " Quad\n", " Opaque/struct\n"};
    for (const sysctl_oid* oid = list->first; oid != nullptr; oid = oid->oid_next) {
        for (int k = 0; k < level; k++) printf("  ");
        printf("%d %s ", oid->oid_number, oid->oid_name);
        printf("%c%c", (oid->oid_kind & CTLFLAG_RD) != 0 ? 'R' : ' ', (oid->oid_kind & CTLFLAG_WR) != 0 ? 'W' : ' ');
        if (oid->oid_handler != nullptr) printf(" *Handler");
        uint32_t type = sysctl_type(oid);
        printf("%s", kinds[type <= CTLTYPE_OPAQUE ? type : 0]);
        if (type == CTLTYPE_NODE && oid->oid_handler == nullptr) sysctl_print_list(SYSCTL_CHILDREN(oid), level + 1);
    }
}

// The whole tree on the console: the superuser's only, since it shows every entry at once.
static int sysctl_sysctl_debug(SYSCTL_HANDLER_ARGS) {
    if (req->p != nullptr) {
        int error = suser(req->p);
        if (error != 0) return error;
    }
    sysctl_print_list(&sysctl__children, 0);
    return ENOENT;
}
SYSCTL_NODE(_sysctl, SYSCTL_META_DEBUG, debug, CTLFLAG_RD, sysctl_sysctl_debug);

static int sysctl_sysctl_name(SYSCTL_HANDLER_ARGS) {
    auto* name = static_cast<int*>(arg1);
    auto namelen = static_cast<u_int>(arg2);
    const sysctl_oid_list* list = &sysctl__children;
    int error = 0;
    for (u_int i = 0; i < namelen && error == 0; i++) {
        if (i > 0) error = SYSCTL_OUT(req, ".", 1);
        if (error != 0) break;
        const sysctl_oid* oid = list != nullptr ? list->first : nullptr;
        while (oid != nullptr && oid->oid_number != name[i]) oid = oid->oid_next;
        if (oid == nullptr) {
            char num[16];
            snprintf(num, sizeof num, "%d", name[i]);
            error = SYSCTL_OUT(req, num, strlen(num));
            list = nullptr;
            continue;
        }
        error = SYSCTL_OUT(req, oid->oid_name, strlen(oid->oid_name));
        list = sysctl_terminal(oid) ? nullptr : SYSCTL_CHILDREN(oid);
    }
    if (error != 0) return error;
    return SYSCTL_OUT(req, "", 1);
}
SYSCTL_NODE(_sysctl, SYSCTL_META_NAME, name, CTLFLAG_RD, sysctl_sysctl_name);

// The first entry after path in depth-first order that is a leaf or a node with a handler,
// searched from list at depth level; its numeric path goes to out[0..*outlen).
static bool sysctl_next_in(const sysctl_oid_list* list, const int* path, u_int pathlen, int* out, u_int level,
                           u_int* outlen, const sysctl_oid** found) {
    for (const sysctl_oid* oid = list->first; oid != nullptr; oid = oid->oid_next) {
        if (pathlen > 0 && oid->oid_number < path[0]) continue;
        out[level] = oid->oid_number;
        bool at_path = pathlen > 0 && oid->oid_number == path[0];
        if (sysctl_terminal(oid)) {
            if (at_path) continue;  // strictly after the given entry
            *outlen = level + 1;
            *found = oid;
            return true;
        }
        if (level + 1 >= CTL_MAXNAME) continue;
        if (sysctl_next_in(SYSCTL_CHILDREN(oid), at_path ? path + 1 : nullptr, at_path ? pathlen - 1 : 0, out,
                           level + 1, outlen, found))
            return true;
    }
    return false;
}

static int sysctl_sysctl_next(SYSCTL_HANDLER_ARGS) {
    auto* name = static_cast<int*>(arg1);
    auto namelen = static_cast<u_int>(arg2);
    int next[CTL_MAXNAME];
    u_int len = 0;
    const sysctl_oid* oid = nullptr;
    if (!sysctl_next_in(&sysctl__children, name, namelen, next, 0, &len, &oid)) return ENOENT;
    if (len == namelen && memcmp(next, name, len * sizeof(int)) == 0) {
        printf("Bad oid %s", oid->oid_name);
        for (u_int i = 0; i < namelen; i++) printf(":0x%x", static_cast<u_int>(name[i]));
        printf("\n");
        return ENOENT;
    }
    return SYSCTL_OUT(req, next, len * sizeof(int));
}
SYSCTL_NODE(_sysctl, SYSCTL_META_NEXT, next, CTLFLAG_RD, sysctl_sysctl_next);

// Looks the dotted text up component by component; fills oid[0..*len).
static int sysctl_name2oid_walk(char* text, int* oid, u_int* len) {
    const sysctl_oid_list* list = &sysctl__children;
    *len = 0;
    char* p = text;
    while (*p != 0) {
        if (list == nullptr || *len >= CTL_MAXNAME) return ENOENT;
        char* dot = strchr(p, '.');
        if (dot != nullptr) *dot = 0;
        const sysctl_oid* e = list->first;
        while (e != nullptr && strcmp(e->oid_name, p) != 0) e = e->oid_next;
        if (e == nullptr) return ENOENT;
        oid[(*len)++] = e->oid_number;
        list = sysctl_terminal(e) ? nullptr : SYSCTL_CHILDREN(e);
        if (dot == nullptr) break;
        p = dot + 1;
    }
    return *len > 0 ? 0 : ENOENT;
}

static int sysctl_sysctl_name2oid(SYSCTL_HANDLER_ARGS) {
    if (req->newlen == 0 || req->newptr == nullptr) return ENOENT;
    if (req->newlen >= CTL_MAXTEXT) return ENAMETOOLONG;
    auto* text = static_cast<char*>(malloc(req->newlen + 1, M_SYSCTL, M_WAITOK));
    int error = SYSCTL_IN(req, text, req->newlen);
    if (error == 0) {
        text[req->newlen] = 0;
        int oid[CTL_MAXNAME];
        u_int len = 0;
        error = sysctl_name2oid_walk(text, oid, &len);
        if (error == 0) error = SYSCTL_OUT(req, oid, len * sizeof(int));
    }
    free(text, M_SYSCTL);
    return error;
}
SYSCTL_PROC(_sysctl, SYSCTL_META_NAME2OID, name2oid, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_ANYBODY, nullptr, 0,
            sysctl_sysctl_name2oid, "I");

static int sysctl_sysctl_oidfmt(SYSCTL_HANDLER_ARGS) {
    sysctl_oid* oid = nullptr;
    int error = sysctl_find_oid(static_cast<int*>(arg1), static_cast<u_int>(arg2), &oid, nullptr, req);
    if (error != 0) return error;
    if (oid->oid_fmt == nullptr) return ENOENT;
    error = SYSCTL_OUT(req, &oid->oid_kind, sizeof oid->oid_kind);
    if (error != 0) return error;
    return SYSCTL_OUT(req, oid->oid_fmt, strlen(oid->oid_fmt) + 1);
}
SYSCTL_NODE(_sysctl, SYSCTL_META_OIDFMT, oidfmt, CTLFLAG_RD, sysctl_sysctl_oidfmt);

}  // namespace rk
