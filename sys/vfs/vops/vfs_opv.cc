// Operation vectors: slots are handed out at run time, the first time a registered table names
// a descriptor, and every registered vector is rebuilt whenever the set of tables changes.
// Registration runs at start-up or module load, in process context. Slots never move and are
// never reused (a high-water mark), and a rebuilt vector replaces the old one in every vnode
// that held it, so no vnode is left pointing at a freed vector.
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "vfs/vnode/vfs_vnlist.h"
#include "vfs/vnode/vnode.h"

namespace rk {

int vfs_opv_numops;
// The special-device vnodes' vector, theirs to define; null until they register it.
[[gnu::weak]] vop_t** spec_vnodeop_p;

namespace {

const vnodeopv_desc** vnodeopv_descs;
int vnodeopv_num;
vop_desc** vfs_op_descs;
int* vfs_op_desc_refs;
int vfs_op_desc_num;
int vfs_opv_highwater = 2;  // slots 0 (unassigned) and 1 (default) are never handed out

// Grows or shrinks an array by copying it to a new one of n elements.
template <typename T>
T* resize(T* old, int oldn, int n, const char* why) {
    T* a = n > 0 ? static_cast<T*>(malloc(sizeof(T) * static_cast<unsigned>(n), M_VNODE, M_WAITOK)) : nullptr;
    if (n > 0 && a == nullptr) panic("%s", why);
    for (int i = 0; i < min(oldn, n); i++) a[i] = old[i];
    if (old != nullptr) free(old, M_VNODE);
    return a;
}

int desc_index(const vop_desc* d) {
    for (int i = 0; i < vfs_op_desc_num; i++)
        if (vfs_op_descs[i] == d) return i;
    return -1;
}

vop_t** build_vector(const vnodeopv_desc* opv) {
    auto n = static_cast<unsigned>(vfs_opv_numops);
    auto** v = static_cast<vop_t**>(malloc(sizeof(vop_t*) * n, M_VNODE, M_WAITOK | M_ZERO));
    if (v == nullptr) panic("no memory for vop_t ** vector");
    v[0] = vop_panic;
    for (const vnodeopv_entry_desc* e = opv->opv_desc_ops; e->opve_op != nullptr; e++)
        v[e->opve_op->vdesc_offset] = e->opve_impl;
    if (v[1] == nullptr) panic("vfs_opv_recalc: vector without a default.");
    for (unsigned i = 2; i < n; i++)
        if (v[i] == nullptr) v[i] = v[1];
    return v;
}

}  // namespace

void vfs_opv_recalc() {
    if (vfs_op_descs == nullptr) panic("vfs_opv_recalc called with null vfs_op_descs");
    // A removed descriptor keeps its slot, so the count never falls below what was handed out.
    for (int i = 0; i < vfs_op_desc_num; i++)
        vfs_opv_highwater = max(vfs_opv_highwater, vfs_op_descs[i]->vdesc_offset + 1);
    for (int i = 0; i < vfs_op_desc_num; i++)
        if (vfs_op_descs[i]->vdesc_offset == 0) vfs_op_descs[i]->vdesc_offset = vfs_opv_highwater++;
    vfs_opv_numops = vfs_opv_highwater;
    for (int i = 0; i < vnodeopv_num; i++) {
        vop_t*** where = vnodeopv_descs[i]->opv_desc_vector_p;
        vop_t** old = *where;
        vop_t** v = build_vector(vnodeopv_descs[i]);
        if (old != nullptr) {
            vnode_list_replace_op(old, v);
            free(old, M_VNODE);
        }
        *where = v;
    }
}

void vfs_add_vnodeops(const vnodeopv_desc* opv) {
    // Refused before anything is recorded, so the registry stays usable.
    bool has_default = false;
    for (const vnodeopv_entry_desc* e = opv->opv_desc_ops; e->opve_op != nullptr; e++)
        has_default = has_default || e->opve_op == &vop_default_desc;
    if (!has_default) panic("vfs_opv_recalc: vector without a default.");
    vnodeopv_descs = resize(vnodeopv_descs, vnodeopv_num, vnodeopv_num + 1, "vfs_add_vnodeops: no memory");
    vnodeopv_descs[vnodeopv_num++] = opv;
    for (const vnodeopv_entry_desc* e = opv->opv_desc_ops; e->opve_op != nullptr; e++) {
        int i = desc_index(e->opve_op);
        if (i >= 0) {
            vfs_op_desc_refs[i]++;
            continue;
        }
        vfs_op_descs = resize(vfs_op_descs, vfs_op_desc_num, vfs_op_desc_num + 1, "vfs_add_vnodeops: no memory for desc");
        vfs_op_desc_refs = resize(vfs_op_desc_refs, vfs_op_desc_num, vfs_op_desc_num + 1,
                                  "vfs_add_vnodeops: no memory for refs");
        vfs_op_descs[vfs_op_desc_num] = e->opve_op;
        vfs_op_desc_refs[vfs_op_desc_num++] = 1;
    }
    vfs_opv_recalc();
}

void vfs_rm_vnodeops(const vnodeopv_desc* opv) {
    int at = -1;
    for (int i = 0; i < vnodeopv_num; i++)
        if (vnodeopv_descs[i] == opv) at = i;
    if (at < 0) panic("vfs_remove_vnodeops: opv not found");
    // Its vnodes leave through their own file system's reclaim while the vector still works.
    vop_t** vec = *opv->opv_desc_vector_p;
    if (vec != nullptr) vnode_list_kill_op(vec);
    for (const vnodeopv_entry_desc* e = opv->opv_desc_ops; e->opve_op != nullptr; e++) {
        int i = desc_index(e->opve_op);
        if (i >= 0) vfs_op_desc_refs[i]--;
    }
    for (int i = 0; i < vfs_op_desc_num;) {
        if (vfs_op_desc_refs[i] < 0) panic("vfs_remove_vnodeops: negative refcnt");
        if (vfs_op_desc_refs[i] > 0) {
            i++;
            continue;
        }
        for (int j = i; j + 1 < vfs_op_desc_num; j++) {
            vfs_op_descs[j] = vfs_op_descs[j + 1];
            vfs_op_desc_refs[j] = vfs_op_desc_refs[j + 1];
        }
        vfs_op_desc_num--;
    }
    vfs_op_descs = resize(vfs_op_descs, vfs_op_desc_num + 1, vfs_op_desc_num, "vfs_remove_vnodeops: no memory for desc");
    vfs_op_desc_refs = resize(vfs_op_desc_refs, vfs_op_desc_num + 1, vfs_op_desc_num,
                              "vfs_remove_vnodeops: no memory for refs");
    for (int j = at; j + 1 < vnodeopv_num; j++) vnodeopv_descs[j] = vnodeopv_descs[j + 1];
    vnodeopv_descs = resize(vnodeopv_descs, vnodeopv_num, vnodeopv_num - 1, "vfs_remove_vnodeops: no memory");
    vnodeopv_num--;
    if (vec != nullptr) free(vec, M_VNODE);
    *opv->opv_desc_vector_p = nullptr;
    if (vfs_op_desc_num > 0) vfs_opv_recalc();
}

}  // namespace rk
