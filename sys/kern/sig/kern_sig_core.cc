// Ending by a signal: the exit log line and the core file with its name template. Runs in
// the dying process's context.
#include "kern/event/event.h"
#include "kern/support/malloc.h"
#include "kern/proc/proc.h"
#include "kern/trace/ptrace.h"
#include "kern/support/ratelimit.h"
#include "kern/resource/resourcevar.h"
#include "kern/sig/signalvar.h"
#include "kern/sysctl/sysctl.h"
#include "kern/syscall/sysent.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

namespace {
constexpr size_t CORENAME_MAX = 1024;
constexpr int NCORES_MAX = 10;
}  // namespace

char corefilename[CORENAME_MAX + 1] = "%N.core.%I";
int do_coredump = 1;
int sugid_coredump = 0;
int num_cores = 5;
coredump_fn sv_coredump_hook;
core_vn_open_fn core_vn_open_hook;
core_vn_close_fn core_vn_close_hook;

SYSCTL_INT(_kern, 34, logsigexit, CTLFLAG_RW, &logsigexit, 0);
SYSCTL_INT(_kern, OID_AUTO, coredump, CTLFLAG_RW, &do_coredump, 0);
SYSCTL_INT(_kern, OID_AUTO, sugid_coredump, CTLFLAG_RW, &sugid_coredump, 0);
SYSCTL_STRING(_kern, OID_AUTO, corefile, CTLFLAG_RW, corefilename, sizeof(corefilename));

int sysctl_debug_num_cores_check(SYSCTL_HANDLER_ARGS) {
    (void)arg1;
    (void)arg2;
    return sysctl_int_through(oidp, num_cores, req, [](int v) {
        num_cores = v < 0 ? 0 : v > NCORES_MAX ? NCORES_MAX : v;
        return 0;
    });
}
SYSCTL_PROC(_debug, OID_AUTO, ncores, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_debug_num_cores_check, "I");

void log_sigexit(proc* p, int sig, bool cored) {
    // A program that keeps crashing under a supervisor must not flood the log.
    static crv_ratelimit_cookie rl;
    if (!crv_ratelimit_throttle_allows(&rl)) return;
    log(LOG_INFO, "pid %d (%s), uid %d: exited on signal %d%s\n", p->p_pid, p->p_comm, proc_euid(p), sig,
        cored ? " (core dumped)" : "");
}

namespace {

struct name_builder {
    char* buf;
    size_t len = 0;
    bool overflow = false;

    void put(const char* piece, proc* p, uid_t uid) {
        size_t n = strlen(piece);
        if (overflow) return;
        if (len + n >= CORENAME_MAX) {
            buf[len] = '\0';
            log(LOG_ERR, "pid %d (%s), uid (%u):  Path `%s%s' is too long\n", p->p_pid, p->p_comm, uid, buf, piece);
            overflow = true;
            return;
        }
        memcpy(buf + len, piece, n);
        len += n;
        buf[len] = '\0';
    }
};

// Tries name.0 .. name.(ncores-1) at the digit position; the first that did not exist, or
// the last one. False when the file layer reports an error.
bool pick_core_digit(char* name, size_t digit_at, proc* p, uid_t uid) {
    for (int i = 0; i < num_cores; i++) {
        name[digit_at] = static_cast<char>('0' + i);
        if (core_vn_open_hook == nullptr) return true;
        vnode* vp = nullptr;
        int error = core_vn_open_hook(name, true, &vp);
        if (error == EEXIST) continue;
        if (error != 0) {
            log(LOG_ERR, "pid %d (%s), uid (%u):  Path `%s' failed on initial open test, error = %d\n", p->p_pid,
                p->p_comm, uid, name, error);
            return false;
        }
        error = core_vn_close_hook != nullptr ? core_vn_close_hook(vp) : 0;
        if (error != 0) {
            log(LOG_ERR, "pid %d (%s), uid (%u):  Path `%s' failed on close after initial open test, error = %d\n",
                p->p_pid, p->p_comm, uid, name, error);
            return false;
        }
        return true;
    }
    name[digit_at] = static_cast<char>('0' + num_cores - 1);
    return true;
}

}  // namespace

char* expand_name(const char* name, uid_t uid, proc* p) {
    auto* buf = static_cast<char*>(malloc(CORENAME_MAX + 1, M_TEMP, M_NOWAIT));
    if (buf == nullptr) return nullptr;
    name_builder nb{buf};
    buf[0] = '\0';
    const char* tmpl = corefilename;
    long digit_at = -1;
    char piece[32];
    for (size_t i = 0; tmpl[i] != '\0' && !nb.overflow; i++) {
        if (tmpl[i] != '%') {
            piece[0] = tmpl[i];
            piece[1] = '\0';
            nb.put(piece, p, uid);
            continue;
        }
        char c = tmpl[++i];
        switch (c) {
        case '%': nb.put("%", p, uid); break;
        case 'H': nb.put(hostname, p, uid); break;
        case 'I':
            digit_at = static_cast<long>(nb.len);
            nb.put("0", p, uid);
            break;
        case 'N': nb.put(name, p, uid); break;
        case 'P':
            snprintf(piece, sizeof(piece), "%u", static_cast<unsigned>(p->p_pid));
            nb.put(piece, p, uid);
            break;
        case 'U':
            snprintf(piece, sizeof(piece), "%u", static_cast<unsigned>(uid));
            nb.put(piece, p, uid);
            break;
        case '\0': i--; break;  // a lone percent sign ends the template
        default: log(LOG_ERR, "Unknown format character %c in `%s'\n", c, tmpl); break;
        }
    }
    bool ok = !nb.overflow;
    if (ok && digit_at >= 0 && num_cores > 0) ok = pick_core_digit(buf, static_cast<size_t>(digit_at), p, uid);
    if (!ok) {
        free(buf, M_TEMP);
        return nullptr;
    }
    return buf;
}

int coredump(proc* p) {
    knote(&p->p_klist, NOTE_COREDUMP);
    STOPEVENT(p, S_CORE, 0);
    if (do_coredump == 0 || ((p->p_flag & P_SETID) && sugid_coredump == 0)) return EFAULT;
    int64_t limit = p->p_limit != nullptr ? p->p_limit->pl_rlimit[RLIMIT_CORE].rlim_cur : RLIM_INFINITY;
    // A zero limit writes nothing, and the death must not be reported as a dump.
    if (limit == 0) return EFBIG;
    char* name = expand_name(p->p_comm, static_cast<uid_t>(proc_euid(p)), p);
    if (name == nullptr) return EFAULT;
    coredump_fn writer = sv_coredump_hook;
    if (writer == nullptr && p->p_sysent != nullptr) writer = p->p_sysent->sv_coredump;
    int error = ENOSYS;
    if (core_vn_open_hook != nullptr && writer != nullptr) {
        vnode* vp = nullptr;
        error = core_vn_open_hook(name, false, &vp);
        if (error == 0) {
            p->p_acflag |= ACCT_CORED;
            error = writer(p, vp, limit);
            int cerr = core_vn_close_hook != nullptr ? core_vn_close_hook(vp) : 0;
            if (error == 0) error = cerr;
        }
    }
    free(name, M_TEMP);
    return error;
}

}  // namespace rk
