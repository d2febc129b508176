// The primary family of each route table: the best-scored family of the table's family.
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/route/route_table.h"

namespace rk {

iff* static_ifprimary[IFT_NFAMILIES];
int static_ifpr_scores[IFT_NFAMILIES];

constexpr int IFPR_BEST = 13;

static int iff_score(const iff* f, int op) {
    const ifl* l = f->iff_ifl;
    if (op == RTM_OP_DELETE || l == nullptr || (l->ifl_dev != nullptr && (l->ifl_dev->ifd_flags & IFDF_INTERNAL)))
        return 0;
    int s = (f->iff_flags & IFFF_PRIMARY_CFG) ? 7 : 1;
    if (!(l->ifl_flags & IFLF_NOPRIMARY_HI)) s += 3;
    if (!(l->ifl_flags & IFLF_NOPRIMARY_LO)) s += 2;
    if (l->ifl_unit == 0) s += 1;
    return s;
}

void iff_primarycheck(iff* f, int op) {
    int af = f->iff_af;
    rtb* t = rt_table_lookup(af, f->iff_rtbid);
    iff** prim = t != nullptr ? &t->rtb_primary : &static_ifprimary[af];
    int* score = t != nullptr ? &t->rtb_prscore : &static_ifpr_scores[af];
    int s = iff_score(f, op);
    if (*prim != f) {
        if (s > *score) {
            if (*prim != nullptr) (*prim)->iff_flags &= ~IFFF_PRIMARY;
            f->iff_flags |= IFFF_PRIMARY;
            *prim = f;
            *score = s;
        }
        return;
    }
    if (s >= *score) {
        *score = s;
        return;
    }
    f->iff_flags &= ~IFFF_PRIMARY;
    iff* best = nullptr;
    int bestscore = 0;
    for (u_int idx = 0; (idx = ift_getnext_index(&iftable[af], idx)) != 0;) {
        auto* c = static_cast<iff*>(ift_lookup(&iftable[af], idx));
        if (c == nullptr || c->iff_rtbid != f->iff_rtbid) continue;
        if (c->iff_ifl != nullptr && c->iff_ifl->ifl_dev != nullptr &&
            (c->iff_ifl->ifl_dev->ifd_flags & IFDF_INTERNAL))
            continue;
        if (op == RTM_OP_DELETE && c == f) continue;
        int cs = iff_score(c, RTM_OP_ADD);
        if (cs > bestscore) {
            best = c;
            bestscore = cs;
            if (cs == IFPR_BEST) break;
        }
    }
    if (best != nullptr) best->iff_flags |= IFFF_PRIMARY;
    *prim = best;
    *score = bestscore;
}

}  // namespace rk
