// Accept filters: the registry of named filters, the module glue that adds and deletes
// them, and installing one on a listening socket (SO_ACCEPTFILTER). A deleted filter stays
// registered with a null callback, so a later load of the same name takes its record
// again; listeners holding it then queue their connections as if it were absent. The
// registry changes at splnet.
#include "ipc/socket/socketvar.h"
#include "kern/errno.h"
#include "kern/support/malloc.h"
#include "kern/linker/module.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

namespace {

accept_filter* accept_filtlsthd;  // newest first
int unloadable;  // whether filter modules may be unloaded

}  // namespace

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, accf, CTLFLAG_RW, 0);
SYSCTL_INT(_net_inet_accf, OID_AUTO, unloadable, CTLFLAG_RW, &unloadable, 0);

int accept_filt_add(accept_filter* filt) {
    for (accept_filter* p = accept_filtlsthd; p != nullptr; p = p->accf_next) {
        if (strcmp(p->accf_name, filt->accf_name) != 0) continue;
        if (p->accf_callback != nullptr) return EEXIST;
        p->accf_callback = filt->accf_callback;
        free(filt, M_ACCF);
        return 0;
    }
    filt->accf_next = accept_filtlsthd;
    accept_filtlsthd = filt;
    return 0;
}

int accept_filt_del(const char* name) {
    accept_filter* p = accept_filt_get(name);
    if (p == nullptr) return ENOENT;
    p->accf_callback = nullptr;
    return 0;
}

accept_filter* accept_filt_get(const char* name) {
    for (accept_filter* p = accept_filtlsthd; p != nullptr; p = p->accf_next)
        if (strcmp(p->accf_name, name) == 0) return p;
    return nullptr;
}

int accept_filt_generic_mod_event(module_t, int event, void* data) {
    auto* accfp = static_cast<accept_filter*>(data);
    switch (event) {
    case MOD_LOAD: {
        auto* p = static_cast<accept_filter*>(malloc(sizeof(accept_filter), M_ACCF, M_WAITOK));
        *p = *accfp;
        SplGuard g(splnet);
        int error = accept_filt_add(p);
        if (error != 0) free(p, M_ACCF);
        return error;
    }
    case MOD_UNLOAD: {
        if (!unloadable) return EOPNOTSUPP;
        SplGuard g(splnet);
        return accept_filt_del(accfp->accf_name);
    }
    case MOD_SHUTDOWN:
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

int do_setopt_accept_filter(socket* so, sockopt* sopt) {
    if (!(so->so_options & SO_ACCEPTCONN) || so->so_accf != nullptr) return EINVAL;
    auto* afap = static_cast<accept_filter_arg*>(malloc(sizeof(accept_filter_arg), M_TEMP, M_WAITOK));
    int error = sooptcopyin(sopt, afap, sizeof *afap, sizeof *afap);
    so_accf* af = nullptr;
    accept_filter* afp = nullptr;
    if (error == 0) {
        afap->af_name[sizeof afap->af_name - 1] = '\0';
        afap->af_arg[sizeof afap->af_arg - 1] = '\0';
        if ((afp = accept_filt_get(afap->af_name)) == nullptr) error = ENOENT;
    }
    if (error == 0) {
        af = static_cast<so_accf*>(malloc(sizeof *af, M_ACCF, M_WAITOK | M_ZERO));
        if (afp->accf_create != nullptr) {
            if (afap->af_name[0] != '\0') {
                af->so_accept_filter_str = static_cast<char*>(malloc(strlen(afap->af_name) + 1, M_ACCF, M_WAITOK));
                strcpy(af->so_accept_filter_str, afap->af_name);
            }
            af->so_accept_filter_arg = afp->accf_create(so, afap->af_arg);
            if (af->so_accept_filter_arg == nullptr) error = EINVAL;
        }
    }
    if (error == 0) {
        af->so_accept_filter = afp;
        so->so_accf = af;
        so->so_options |= SO_ACCEPTFILTER;
    } else if (af != nullptr) {
        if (af->so_accept_filter_str != nullptr) free(af->so_accept_filter_str, M_ACCF);
        free(af, M_ACCF);
    }
    free(afap, M_TEMP);
    return error;
}

int do_getopt_accept_filter(socket* so, sockopt* sopt) {
    if (!(so->so_options & SO_ACCEPTCONN)) return EINVAL;
    auto* afap = static_cast<accept_filter_arg*>(malloc(sizeof(accept_filter_arg), M_TEMP, M_WAITOK | M_ZERO));
    if (so_accf* af = so->so_accf; af != nullptr && af->so_accept_filter != nullptr) {
        strlcpy(afap->af_name, af->so_accept_filter->accf_name, sizeof afap->af_name);
        if (af->so_accept_filter_str != nullptr)
            strlcpy(afap->af_arg, af->so_accept_filter_str, sizeof afap->af_arg);
    }
    int error = sooptcopyout(sopt, afap, sizeof *afap);
    free(afap, M_TEMP);
    return error;
}

}  // namespace rk
