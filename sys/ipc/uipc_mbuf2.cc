// Auxiliary records of a packet: keyed nodes on the packet header, freed with the packet.
#include "ipc/mbuf.h"
#include "kern/malloc.h"

namespace rk {

maux* m_aux_add(mbuf* m, maux* node) {
    if (m == nullptr || node == nullptr || !(m->m_flags & M_PKTHDR)) return nullptr;
    if (m_aux_find(m, node->key) != nullptr) return nullptr;
    maux** head = &m->m_pkthdr.aux;
    node->next = *head;
    if (node->next != nullptr) node->next->prevp = &node->next;
    *head = node;
    node->prevp = head;
    return node;
}

maux* m_aux_find(mbuf* m, int key) {
    if (m == nullptr || !(m->m_flags & M_PKTHDR)) return nullptr;
    for (maux* n = m->m_pkthdr.aux; n != nullptr; n = n->next)
        if (n->key == key) return n;
    return nullptr;
}

void m_aux_delete(mbuf* m, maux* node) {
    if (m == nullptr || node == nullptr || !(m->m_flags & M_PKTHDR)) return;
    if (node->next != nullptr) node->next->prevp = node->prevp;
    *node->prevp = node->next;
    free(node, M_AUX);
}

}  // namespace rk
