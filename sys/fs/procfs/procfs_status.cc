// The text files of a process: its status line, memory map, ABI name, command line and
// resource limits, each formatted from live state on every read. Process context.
#include "kern/trace/procfs.h"

#include "kern/conf/conf.h"
#include "kern/cred/jail.h"
#include "kern/cred/ucred.h"
#include "kern/errno.h"
#include "kern/fd/uio.h"
#include "kern/proc/kinfo_proc.h"
#include "kern/proc/proc.h"
#include "kern/proc/proc_args.h"
#include "kern/resource/resource.h"
#include "kern/resource/resourcevar.h"
#include "kern/support/malloc.h"
#include "kern/syscall/sysent.h"
#include "kern/systm.h"
#include "vm/map/vm_map.h"
#include "vm/map/vm_vmspace.h"
#include "vm/object/vm_object.h"
#include "vm/vm_pmap.h"

namespace rk {

namespace {

// The part of text from the uio's offset on.
int move_from_offset(const char* text, int len, uio* uio) {
    if (uio->uio_offset < 0) return EINVAL;
    if (uio->uio_offset >= len) return 0;
    auto off = static_cast<int>(uio->uio_offset);
    return uiomove(const_cast<char*>(text) + off, min(len - off, uio->uio_resid), uio);
}

// Appends to a fixed buffer; false once it no longer fits.
struct Text {
    char* buf;
    int size;
    int len = 0;
    bool over = false;

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (over) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, static_cast<size_t>(size - len), fmt, ap);
        va_end(ap);
        if (n < 0 || n >= size - len)
            over = true;
        else
            len += n;
    }
};

const char* const rlimit_ident[] = {"cpu", "fsize", "data", "stack", "core", "rss", "memlock", "nproc", "nofile", "sbsize"};

}  // namespace

int procfs_dostatus(proc*, proc* p, pfsnode*, uio* uio) {
    if (uio->uio_rw != UIO_READ) return EOPNOTSUPP;
    char psbuf[256];
    Text t{psbuf, sizeof psbuf};
    pgrp* pg = p->p_pgrp;
    session* sess = pg != nullptr ? pg->pg_session : nullptr;
    char comm[PROC_COMM_LEN + 1];
    memcpy(comm, p->p_comm, PROC_COMM_LEN);
    comm[PROC_COMM_LEN] = '\0';
    t.add("%s", comm);
    t.add(" %d %d %d %d ", p->p_pid, p->p_pptr != nullptr ? p->p_pptr->p_pid : 0, pg != nullptr ? pg->pg_id : 0,
          sess != nullptr && sess->s_leader != nullptr ? sess->s_leader->p_pid : 0);
    specinfo* ttydev = sess != nullptr && sess->s_ttyp != nullptr && sess->s_ttyvp != nullptr ? vn_todev(sess->s_ttyvp) : nullptr;
    if ((p->p_flag & P_CTTY) && ttydev != nullptr)
        t.add("%d,%d ", major(ttydev), minor(ttydev));
    else
        t.add("%d,%d ", -1, -1);
    const char* sep = "";
    if (sess != nullptr && sess->s_ttyvp != nullptr) {
        t.add("%sctty", sep);
        sep = ",";
    }
    if (sess != nullptr && sess->s_leader == p) {
        t.add("%ssldr", sep);
        sep = ",";
    }
    if (*sep != ',') t.add("noflags");
    if ((p->p_flag & P_RESIDENT) && p->p_stats != nullptr) {
        timeval ut{}, st{};
        calcru(p, &ut, &st, nullptr);
        t.add(" %ld,%ld %ld,%ld %ld,%ld", static_cast<long>(p->p_stats->p_start.tv_sec),
              static_cast<long>(p->p_stats->p_start.tv_usec), static_cast<long>(ut.tv_sec), static_cast<long>(ut.tv_usec),
              static_cast<long>(st.tv_sec), static_cast<long>(st.tv_usec));
    } else {
        t.add(" -1,-1 -1,-1 -1,-1");
    }
    t.add(" %s", p->p_wchan != nullptr && p->p_wmesg != nullptr ? p->p_wmesg : "nochan");
    cred* cr = p->p_cred->pc_ucred;
    t.add(" %lu %lu %lu", static_cast<unsigned long>(cr->cr_uid), static_cast<unsigned long>(p->p_cred->p_ruid),
          static_cast<unsigned long>(p->p_cred->p_rgid));
    for (int i = 0; i < cr->cr_ngroups && i < NGROUPS; i++) t.add(",%lu", static_cast<unsigned long>(cr->cr_groups[i]));
    t.add(" %s", jailed(p) ? p->p_prison->pr_host : "-");
    t.add("\n");
    if (t.over) return ENOMEM;
    return move_from_offset(psbuf, t.len, uio);
}

int procfs_domap(proc*, proc* p, pfsnode*, uio* uio) {
    if (uio->uio_rw != UIO_READ) return EOPNOTSUPP;
    if (uio->uio_offset != 0) return 0;
    vmspace* vm = p->p_vmspace;
    if (vm == nullptr || (p->p_flag & P_EXITING)) return 0;
    vm_map* map = &vm->vm_map;
    // Formatted under the map's lock, moved after it: the caller's buffer may be in this map.
    constexpr int MAP_TEXT_MAX = 65536;
    int cap = min(uio->uio_resid, MAP_TEXT_MAX);
    if (cap <= 0) return 0;
    auto* text = static_cast<char*>(malloc(static_cast<size_t>(cap), M_TEMP, M_WAITOK));
    int used = 0, error = 0;
    vm_map_lock_read(map);
    for (vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        if (vm_map_entry_is_submap(e)) continue;
        int resident = 0;
        for (vm_offset_t a = e->start; a < e->end; a += PAGE_SIZE)
            if (pmap_extract(map->pmap, a) != 0) resident++;
        vm_object* obj = e->object.vm_object;
        int privateresident = obj != nullptr && obj->shadow_count == 1 ? obj->resident_page_count : 0;
        const char* type = "none";
        vm_object* last = obj;
        while (last != nullptr && last->backing_object != nullptr) last = last->backing_object;
        if (last != nullptr) {
            switch (last->type) {
            case OBJT_SWAP: type = "swap"; break;
            case OBJT_VNODE: type = "vnode"; break;
            case OBJT_DEVICE: type = "device"; break;
            default: type = "default"; break;
            }
        }
        char line[256];
        int len = snprintf(line, sizeof line, "0x%lx 0x%lx %d %d %p %s%s%s %d %d 0x%x %s %s %s\n",
                           static_cast<unsigned long>(e->start), static_cast<unsigned long>(e->end), resident,
                           privateresident, static_cast<void*>(obj), (e->protection & VM_PROT_READ) ? "r" : "-",
                           (e->protection & VM_PROT_WRITE) ? "w" : "-", (e->protection & VM_PROT_EXECUTE) ? "x" : "-",
                           obj != nullptr ? obj->ref_count : 0, obj != nullptr ? obj->shadow_count : 0,
                           obj != nullptr ? static_cast<unsigned>(obj->flags) : 0u,
                           (e->eflags & MAP_ENTRY_COW) ? "COW" : "NCOW", (e->eflags & MAP_ENTRY_NEEDS_COPY) ? "NC" : "NNC",
                           type);
        len = min(len, static_cast<int>(sizeof line) - 1);
        if (len > cap - used) {
            if (cap == uio->uio_resid) error = EFBIG;
            break;
        }
        memcpy(text + used, line, static_cast<size_t>(len));
        used += len;
    }
    vm_map_unlock_read(map);
    // What fitted is returned; a line that did not ends the read with EFBIG.
    if (used > 0) {
        int e2 = uiomove(text, used, uio);
        if (e2 != 0) error = e2;
    }
    free(text, M_TEMP);
    return error;
}

int procfs_dotype(proc*, proc* p, pfsnode*, uio* uio) {
    if (uio->uio_rw != UIO_READ) return EOPNOTSUPP;
    if (uio->uio_offset != 0) return 0;
    char buf[64];
    const char* name = p->p_sysent != nullptr && p->p_sysent->sv_name != nullptr ? p->p_sysent->sv_name : "Not Available";
    int len = snprintf(buf, sizeof buf, "%s\n", name);
    len = min(len, static_cast<int>(sizeof buf) - 1);
    return uiomove(buf, min(len, uio->uio_resid), uio);
}

int procfs_docmdline(proc* curp, proc* p, pfsnode*, uio* uio) {
    if (uio->uio_rw != UIO_READ) return EOPNOTSUPP;
    if (p->p_args != nullptr &&
        (ps_argsopen != 0 || (procfs_debug_permit(curp, p) == 0 && (p->p_flag & P_EXECUTING) == 0)))
        return move_from_offset(pargs_strings(p->p_args), static_cast<int>(p->p_args->ar_length), uio);
    if (p != curp) {
        char comm[PROC_COMM_LEN];
        memcpy(comm, p->p_comm, PROC_COMM_LEN);
        return move_from_offset(comm, static_cast<int>(strnlen(comm, PROC_COMM_LEN)), uio);
    }
    // Our own arguments, from the strings record at the top of the stack.
    struct ps_strings {
        uint32_t argvstr, nargvstr, envstr, nenvstr;
    } pss;
    static_assert(sizeof(ps_strings) == 16);
    constexpr uintptr_t PS_STRINGS = 0xbfbffff0;
    if (int error = copyin(reinterpret_cast<const void*>(PS_STRINGS), &pss, sizeof pss); error != 0) return error;
    constexpr int ARGMAX = 256;
    auto* buf = static_cast<char*>(malloc(ARGMAX + 1, M_TEMP, M_WAITOK | M_ZERO));
    int used = 0;
    for (uint32_t i = 0; i < pss.nargvstr && used < ARGMAX; i++) {
        uint32_t argp;
        if (copyin(reinterpret_cast<const void*>(pss.argvstr + i * sizeof(uint32_t)), &argp, sizeof argp) != 0) break;
        size_t done = 0;
        if (copyinstr(reinterpret_cast<const char*>(argp), buf + used, static_cast<size_t>(ARGMAX - used), &done) != 0) break;
        used += static_cast<int>(done);
    }
    int error = move_from_offset(buf, used, uio);
    free(buf, M_TEMP);
    return error;
}

int procfs_dorlimit(proc*, proc* p, pfsnode*, uio* uio) {
    if (uio->uio_rw != UIO_READ) return EOPNOTSUPP;
    char psbuf[512];
    Text t{psbuf, sizeof psbuf};
    for (int i = 0; i < RLIM_NLIMITS && i < 10; i++) {
        const rlimit& rl = p->p_limit->pl_rlimit[i];
        t.add("%s ", rlimit_ident[i]);
        if (rl.rlim_cur == RLIM_INFINITY)
            t.add("-1 ");
        else
            t.add("%llu ", static_cast<unsigned long long>(rl.rlim_cur));
        if (rl.rlim_max == RLIM_INFINITY)
            t.add("-1\n");
        else
            t.add("%llu\n", static_cast<unsigned long long>(rl.rlim_max));
    }
    return move_from_offset(psbuf, t.len, uio);
}

}  // namespace rk
