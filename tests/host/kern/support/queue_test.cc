// Typed intrusive lists against a std::list model: every operation sequence keeps the same
// order, and removing an element that is on no list is caught.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <type_traits>
#include <vector>

#include "host.h"
#include "kern/support/queue.h"

namespace rk {
namespace {

struct Elem {
    int id;
    TailqEntry<Elem> tq;
    ListEntry<Elem> le;
};
using TQ = Tailq<Elem, &Elem::tq>;
using LS = List<Elem, &Elem::le>;
using LH = ListHead<Elem, &Elem::le>;

// Operations: 'h' insert at head, 't' at tail (Tailq only), 'a' after the model's
// first element, 'b' before it, 'r' remove the model's last element.
struct Case {
    const char* ops;
    bool tail_ops;  // uses 't' (Tailq only)
};
const Case cases[] = {
    {"h", false},     {"hh", false},      {"hr", false},      {"hhrr", false}, {"hab", false},
    {"hrh", false},   {"hhar", false},    {"hbbrr", false},   {"harb", false}, {"t", true},
    {"tt", true},     {"ttr", true},      {"hatr", true},     {"tbtr", true},  {"trtrt", true},
    {"hhtbar", true}, {"ttarrh", true},
};

template <typename Q>
void check(const Q& q, const std::list<Elem*>& model, const std::string& ops) {
    std::vector<int> got, want;
    for (Elem* e : q) got.push_back(e->id);
    for (Elem* e : model) want.push_back(e->id);
    EXPECT_EQ(got, want) << ops;
    EXPECT_EQ(q.empty(), model.empty()) << ops;
    EXPECT_EQ(q.first(), model.empty() ? nullptr : model.front()) << ops;
}

template <typename Q>
void run(Q& q, const Case& c) {
    std::vector<Elem> pool(16);
    std::list<Elem*> model;
    int next = 0;
    for (const char* p = c.ops; *p != '\0'; p++) {
        Elem* e = &pool[next];
        e->id = next;
        switch (*p) {
        case 'h':
            q.insert_head(e), model.push_front(e), next++;
            break;
        case 't':
            if constexpr (requires { q.insert_tail(e); }) q.insert_tail(e), model.push_back(e), next++;
            break;
        case 'a':
            if (model.empty()) break;
            q.insert_after(model.front(), e), model.insert(std::next(model.begin()), e), next++;
            break;
        case 'b':
            if (model.empty()) break;
            q.insert_before(model.front(), e), model.push_front(e), next++;
            break;
        case 'r':
            if (model.empty()) break;
            q.remove(model.back()), model.pop_back();
            break;
        }
        check(q, model, c.ops);
        if constexpr (requires { q.last(); })
            EXPECT_EQ(q.last(), model.empty() ? nullptr : model.back()) << c.ops;
    }
    while (!model.empty()) q.remove(model.front()), model.pop_front();
    check(q, model, c.ops);
}

TEST(Queue, TailqFollowsTheModel) {
    for (const auto& c : cases) {
        TQ q;
        run(q, c);
    }
}

TEST(Queue, ListFollowsTheModel) {
    for (const auto& c : cases) {
        if (c.tail_ops) continue;
        LS q;
        run(q, c);
    }
}

// The initialiser-free head lives in a union (a member initialiser would delete the union's
// constructor), works once initialised, and takes over a bit-for-bit copy of a head.
TEST(Queue, UnionHeadFollowsTheModelAndTakesOverACopy) {
    static_assert(std::is_trivially_default_constructible_v<LH>);
    union Holder {
        LH head;
        char raw[sizeof(LH)];
    };
    for (const auto& c : cases) {
        if (c.tail_ops) continue;
        Holder h;
        h.head.init();
        run(h.head, c);
    }
    Elem e[3] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}};
    LH from;
    from.init();
    for (Elem& x : e) from.insert_head(&x);
    LH to = from;
    to.take(from);
    EXPECT_TRUE(from.empty());
    LH::remove(&e[2]);  // the first: its back link must point at the new head
    LH::remove(&e[0]);
    std::list<Elem*> model = {&e[1]};
    check(to, model, "take");
    LH::remove(&e[1]);
    EXPECT_TRUE(to.empty());
    EXPECT_TRUE(from.empty());
}

TEST(Queue, RemovingAnUnlinkedElementIsCaught) {
    Elem a{}, b{};
    TQ tq;
    EXPECT_PANIC(tq.remove(&a), "Tailq::remove: element not on a list");
    tq.insert_tail(&a);
    tq.remove(&a);
    EXPECT_PANIC(tq.remove(&a), "Tailq::remove");  // twice
    EXPECT_TRUE(tq.empty());
    LS ls;
    EXPECT_PANIC(LS::remove(&b), "List::remove: element not on a list");
    ls.insert_head(&b);
    EXPECT_TRUE(LS::linked(&b));
    LS::remove(&b);
    EXPECT_FALSE(LS::linked(&b));
    EXPECT_PANIC(LS::remove(&b), "List::remove");
    EXPECT_TRUE(ls.empty());
}

}  // namespace
}  // namespace rk
