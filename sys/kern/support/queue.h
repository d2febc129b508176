// Typed intrusive lists: the links live in the element, the head knows which member they are.
#pragma once

#include "kern/systm.h"
#include "kern/types.h"

namespace rk {

// Walks a list through the element's link member, whichever kind of links it holds.
template <typename T, auto Link>
struct LinkIterator {
    T* cur;
    T* operator*() const { return cur; }
    LinkIterator& operator++() {
        cur = (cur->*Link).next;
        return *this;
    }
    bool operator!=(const LinkIterator& o) const { return cur != o.cur; }
};

// Links of a doubly linked list with a one-pointer head (insert at the head, remove anywhere).
template <typename T>
struct ListEntry {
    T* next = nullptr;
    T** prev = nullptr;  // the pointer that points at this element
};

// The list's head without a member initialiser, for heads inside unions (an initialiser
// would delete the union's implicit constructor): its owner calls init() before first use.
template <typename T, ListEntry<T> T::*Link>
class ListHead {
public:
    ListHead() = default;
    constexpr explicit ListHead(decltype(nullptr)) : first_(nullptr) {}

    bool empty() const { return first_ == nullptr; }
    T* first() const { return first_; }
    static T* next(const T* e) { return (e->*Link).next; }
    static bool linked(const T* e) { return (e->*Link).prev != nullptr; }
    void init() { first_ = nullptr; }

    void insert_head(T* e) {
        auto& l = e->*Link;
        l.next = first_;
        if (first_ != nullptr) (first_->*Link).prev = &l.next;
        first_ = e;
        l.prev = &first_;
    }
    static void insert_after(T* at, T* e) {
        auto& a = at->*Link;
        auto& l = e->*Link;
        l.next = a.next;
        if (l.next != nullptr) (l.next->*Link).prev = &l.next;
        a.next = e;
        l.prev = &a.next;
    }
    static void insert_before(T* at, T* e) {
        auto& a = at->*Link;
        auto& l = e->*Link;
        l.prev = a.prev;
        l.next = at;
        *a.prev = e;
        a.prev = &l.next;
    }
    static void remove(T* e) {
        auto& l = e->*Link;
        if (l.prev == nullptr) panic("List::remove: element not on a list");
        if (l.next != nullptr) (l.next->*Link).prev = l.prev;
        *l.prev = l.next;
        l.next = nullptr;
        l.prev = nullptr;
    }
    // Takes over the elements of from, which is left empty. A head copied bit for bit (with
    // the record holding it) is taken over from the original: the first element's back link
    // still points there.
    void take(ListHead& from) {
        first_ = from.first_;
        if (first_ != nullptr) (first_->*Link).prev = &first_;
        from.first_ = nullptr;
    }

    using iterator = LinkIterator<T, Link>;
    iterator begin() const { return {first_}; }
    iterator end() const { return {nullptr}; }

private:
    T* first_;
};

// Doubly linked list with a one-pointer head (insert at the head, remove anywhere).
template <typename T, ListEntry<T> T::*Link>
class List : public ListHead<T, Link> {
public:
    constexpr List() : ListHead<T, Link>(nullptr) {}
};

// Doubly linked tail queue (insert at either end, remove anywhere).
template <typename T>
struct TailqEntry {
    T* next = nullptr;
    T** prev = nullptr;
};

template <typename T, TailqEntry<T> T::*Link>
class Tailq {
public:
    // constexpr so that a global head needs no start-up code to be empty
    constexpr Tailq() : first_(nullptr), last_(&first_) {}
    Tailq(const Tailq&) = delete;
    Tailq& operator=(const Tailq&) = delete;

    void init() { first_ = nullptr; last_ = &first_; }
    bool empty() const { return first_ == nullptr; }
    T* first() const { return first_; }
    T* last() const {
        // last_ points at the next field of the last element, or at first_
        if (first_ == nullptr) return nullptr;
        return reinterpret_cast<T*>(reinterpret_cast<char*>(last_) - link_offset());
    }
    static T* next(const T* e) { return (e->*Link).next; }
    static bool linked(const T* e) { return (e->*Link).prev != nullptr; }
    // The element before e, null for the first (e must be on this queue).
    T* prev(const T* e) const {
        T** p = (e->*Link).prev;
        if (p == &first_) return nullptr;
        return reinterpret_cast<T*>(reinterpret_cast<char*>(p) - link_offset());
    }

    void insert_head(T* e) {
        auto& l = e->*Link;
        l.next = first_;
        if (first_ != nullptr) (first_->*Link).prev = &l.next;
        else last_ = &l.next;
        first_ = e;
        l.prev = &first_;
    }
    void insert_tail(T* e) {
        auto& l = e->*Link;
        l.next = nullptr;
        l.prev = last_;
        *last_ = e;
        last_ = &l.next;
    }
    void insert_after(T* at, T* e) {
        auto& a = at->*Link;
        auto& l = e->*Link;
        l.next = a.next;
        if (l.next != nullptr) (l.next->*Link).prev = &l.next;
        else last_ = &l.next;
        a.next = e;
        l.prev = &a.next;
    }
    void insert_before(T* at, T* e) {
        auto& a = at->*Link;
        auto& l = e->*Link;
        l.prev = a.prev;
        l.next = at;
        *a.prev = e;
        a.prev = &l.next;
    }
    void remove(T* e) {
        auto& l = e->*Link;
        if (l.prev == nullptr) panic("Tailq::remove: element not on a list");
        if (l.next != nullptr) (l.next->*Link).prev = l.prev;
        else last_ = l.prev;
        *l.prev = l.next;
        l.next = nullptr;
        l.prev = nullptr;
    }

    using iterator = LinkIterator<T, Link>;
    iterator begin() const { return {first_}; }
    iterator end() const { return {nullptr}; }

private:
    static size_t link_offset() {
        alignas(T) static char probe[sizeof(T)];
        T* p = reinterpret_cast<T*>(probe);
        return static_cast<size_t>(reinterpret_cast<char*>(&(p->*Link).next) - probe);
    }

    T* first_;
    T** last_;
};

}  // namespace rk
