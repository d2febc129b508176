// Auxiliary records of a packet: keyed nodes on the packet header, freed with the packet.
#include "ipc/mbuf/mbuf.h"
#include "kern/support/malloc.h"

namespace rk {

maux* m_aux_add(mbuf* m, maux* node) {
    if (m == nullptr || node == nullptr || !(m->m_flags & M_PKTHDR)) return nullptr;
    if (m_aux_find(m, node->key) != nullptr) return nullptr;
    m->m_pkthdr.aux.insert_head(node);
    return node;
}

maux* m_aux_find(mbuf* m, int key) {
    if (m == nullptr || !(m->m_flags & M_PKTHDR)) return nullptr;
    for (maux* n : m->m_pkthdr.aux)
        if (n->key == key) return n;
    return nullptr;
}

void m_aux_delete(mbuf* m, maux* node) {
    if (m == nullptr || node == nullptr || !(m->m_flags & M_PKTHDR)) return;
    maux_list::remove(node);
    free(node, M_AUX);
}

}  // namespace rk
