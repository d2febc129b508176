// The identity system calls that change ids and groups. A call that needs the superuser
// test and fails it changes nothing; every actual change of an id marks the process set-id.
// Process context only.
#include "kern/proc/proc.h"
#include "kern/cred/prot.h"
#include "kern/systm.h"
#include "kern/cred/ucred.h"

namespace rk {

constexpr int32_t ID_UNCHANGED = -1;

static int need_root(proc* p) { return suser_xxx(nullptr, p, PRISON_ROOT); }

static int32_t euid_of(proc* p) { return p->p_cred->pc_ucred->cr_uid; }
static int32_t egid_of(proc* p) { return p->p_cred->pc_ucred->cr_groups[0]; }

static void set_egid(proc* p, int32_t gid) {
    proc_cred* pc = p->p_cred;
    pc->pc_ucred = crcopy(pc->pc_ucred);
    pc->pc_ucred->cr_groups[0] = gid;
    setsugid(p);
}

static void set_euid(proc* p, int32_t uid) {
    change_euid(p, uid);
    setsugid(p);
}

static void set_ruid(proc* p, int32_t uid) {
    change_ruid(p, uid);
    setsugid(p);
}

// Sets *slot (a real or saved id) to id when different.
static void set_id(proc* p, int32_t* slot, int32_t id) {
    if (*slot == id) return;
    *slot = id;
    setsugid(p);
}

int setuid(proc* p, setuid_args* uap) {
    int32_t uid = uap->id;
    proc_cred* pc = p->p_cred;
    if (uid != pc->p_ruid && uid != euid_of(p))
        if (int error = need_root(p)) return error;
    if (uid != pc->p_ruid) set_ruid(p, uid);
    set_id(p, &pc->p_svuid, uid);
    if (uid != euid_of(p)) set_euid(p, uid);
    return 0;
}

int seteuid(proc* p, seteuid_args* uap) {
    int32_t uid = uap->id;
    proc_cred* pc = p->p_cred;
    if (uid != pc->p_ruid && uid != pc->p_svuid)
        if (int error = need_root(p)) return error;
    if (uid != euid_of(p)) set_euid(p, uid);
    return 0;
}

int setgid(proc* p, setgid_args* uap) {
    int32_t gid = uap->id;
    proc_cred* pc = p->p_cred;
    if (gid != pc->p_rgid && gid != egid_of(p))
        if (int error = need_root(p)) return error;
    set_id(p, &pc->p_rgid, gid);
    set_id(p, &pc->p_svgid, gid);
    if (gid != egid_of(p)) set_egid(p, gid);
    return 0;
}

int setegid(proc* p, setegid_args* uap) {
    int32_t gid = uap->id;
    proc_cred* pc = p->p_cred;
    if (gid != pc->p_rgid && gid != pc->p_svgid)
        if (int error = need_root(p)) return error;
    if (gid != egid_of(p)) set_egid(p, gid);
    return 0;
}

// The count is unsigned: a negative one is refused as too large. The groups are copied in
// before the credential changes, so a bad address leaves it as it was.
int setgroups(proc* p, setgroups_args* a) {
    if (int error = need_root(p)) return error;
    uint32_t n = a->gidsetsize;
    if (n > NGROUPS) return EINVAL;
    int32_t groups[NGROUPS];
    if (n != 0)
        if (int error = copyin(a->gidset, groups, n * sizeof(int32_t))) return error;
    proc_cred* pc = p->p_cred;
    pc->pc_ucred = crcopy(pc->pc_ucred);
    if (n == 0) {
        pc->pc_ucred->cr_ngroups = 1;
    } else {
        memcpy(pc->pc_ucred->cr_groups, groups, n * sizeof(int32_t));
        pc->pc_ucred->cr_ngroups = static_cast<uint16_t>(n);
    }
    setsugid(p);
    return 0;
}

static bool given(int32_t id) { return id != ID_UNCHANGED; }

int setreuid(proc* p, setreuid_args* a) {
    proc_cred* pc = p->p_cred;
    int32_t r = a->rid, e = a->eid;
    if ((given(r) && r != pc->p_ruid && r != pc->p_svuid) ||
        (given(e) && e != euid_of(p) && e != pc->p_ruid && e != pc->p_svuid))
        if (int error = need_root(p)) return error;
    if (given(e) && e != euid_of(p)) set_euid(p, e);
    if (given(r) && r != pc->p_ruid) set_ruid(p, r);
    if (given(r) || euid_of(p) != pc->p_ruid) set_id(p, &pc->p_svuid, euid_of(p));
    return 0;
}

int setregid(proc* p, setregid_args* a) {
    proc_cred* pc = p->p_cred;
    int32_t r = a->rid, e = a->eid;
    if ((given(r) && r != pc->p_rgid && r != pc->p_svgid) ||
        (given(e) && e != egid_of(p) && e != pc->p_rgid && e != pc->p_svgid))
        if (int error = need_root(p)) return error;
    if (given(e) && e != egid_of(p)) set_egid(p, e);
    if (given(r)) set_id(p, &pc->p_rgid, r);
    if (given(r) || egid_of(p) != pc->p_rgid) set_id(p, &pc->p_svgid, egid_of(p));
    return 0;
}

// A given id must be one of the three current ones, or the caller the superuser.
static bool res_allowed(int32_t id, int32_t r, int32_t e, int32_t s) {
    return !given(id) || id == r || id == e || id == s;
}

int setresuid(proc* p, setresuid_args* a) {
    proc_cred* pc = p->p_cred;
    int32_t r = pc->p_ruid, e = euid_of(p), s = pc->p_svuid;
    if (!res_allowed(a->rid, r, e, s) || !res_allowed(a->eid, r, e, s) || !res_allowed(a->sid, r, e, s))
        if (int error = need_root(p)) return error;
    if (given(a->eid) && a->eid != e) set_euid(p, a->eid);
    if (given(a->rid) && a->rid != r) set_ruid(p, a->rid);
    if (given(a->sid)) set_id(p, &pc->p_svuid, a->sid);
    return 0;
}

int setresgid(proc* p, setresgid_args* a) {
    proc_cred* pc = p->p_cred;
    int32_t r = pc->p_rgid, e = egid_of(p), s = pc->p_svgid;
    if (!res_allowed(a->rid, r, e, s) || !res_allowed(a->eid, r, e, s) || !res_allowed(a->sid, r, e, s))
        if (int error = need_root(p)) return error;
    if (given(a->eid) && a->eid != e) set_egid(p, a->eid);
    if (given(a->rid)) set_id(p, &pc->p_rgid, a->rid);
    if (given(a->sid)) set_id(p, &pc->p_svgid, a->sid);
    return 0;
}

}  // namespace rk
