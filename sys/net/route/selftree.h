// A Patricia tree whose records are its own nodes: each record holds two links and the bit
// position it tests; the first record tests position -1 and its left link holds the tree. A
// link to a record whose position is not greater than the current one ends a search.
// Tr supplies left(x), right(x) (link references), pos(x), set_pos(x, p), and bit(x, p), the
// bit at position p of a record's key; keys of distinct records differ at some position.
#pragma once

#include "kern/systm.h"

namespace rk {

template <class T, class Tr>
struct SelfTree {
    T* root = nullptr;

    // The record whose key agrees with probe's on every tested bit (the only candidate
    // for an equal key), or null for an empty tree.
    T* search(const T* probe) const {
        if (root == nullptr) return nullptr;
        T* p = root;
        T* x = Tr::left(p);
        while (Tr::pos(x) > Tr::pos(p)) {
            p = x;
            x = Tr::bit(probe, Tr::pos(x)) ? Tr::right(x) : Tr::left(x);
        }
        return x;
    }

    // Inserts n, whose key first differs from the closest record's at position d.
    void insert(T* n, int d) {
        if (root == nullptr) {
            Tr::set_pos(n, -1);
            Tr::left(n) = n;
            Tr::right(n) = nullptr;
            root = n;
            return;
        }
        T* p = root;
        T* x = Tr::left(p);
        while (Tr::pos(x) > Tr::pos(p) && Tr::pos(x) < d) {
            p = x;
            x = Tr::bit(n, Tr::pos(x)) ? Tr::right(x) : Tr::left(x);
        }
        Tr::set_pos(n, d);
        Tr::left(n) = Tr::bit(n, d) ? x : n;
        Tr::right(n) = Tr::bit(n, d) ? n : x;
        if (p == root || !Tr::bit(n, Tr::pos(p))) Tr::left(p) = n;
        else Tr::right(p) = n;
    }

    // Unlinks z (false when it is not in the tree): the record whose upward link reaches z
    // takes z's place and position.
    bool remove(T* z) {
        if (root == nullptr) return false;
        T *zpar = nullptr, *pp = nullptr, *p = root, *x = Tr::left(p);
        while (Tr::pos(x) > Tr::pos(p)) {
            if (x == z) zpar = p;
            pp = p;
            p = x;
            x = Tr::bit(z, Tr::pos(x)) ? Tr::right(x) : Tr::left(x);
        }
        if (x != z) return false;
        bool top = z == root;
        if (p == z) {
            if (top) root = nullptr;
            else relink(zpar, z, Tr::left(z) == z ? Tr::right(z) : Tr::left(z));
            return true;
        }
        relink(pp, p, Tr::left(p) == z ? Tr::right(p) : Tr::left(p));
        Tr::set_pos(p, Tr::pos(z));
        Tr::left(p) = Tr::left(z);
        Tr::right(p) = Tr::right(z);
        if (top) root = p;
        else relink(zpar, z, p);
        return true;
    }

private:
    static void relink(T* parent, T* old, T* nw) {
        if (Tr::left(parent) == old) Tr::left(parent) = nw;
        else Tr::right(parent) = nw;
    }
};

}  // namespace rk
