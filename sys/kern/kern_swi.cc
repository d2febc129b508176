// Software-interrupt handler registration: a slot holds its one handler directly; a second
// handler turns the slot into swi_generic, which runs the chain in registration order.
#include "kern/support/malloc.h"
#include "kern/swi.h"
#include "kern/systm.h"

namespace rk {

struct swi_chain {
    inthand_t handler;
    swi_chain* next;
};
static_assert(sizeof(swi_chain) == 8);

static swi_chain swilists[NSWI];  // inline chain heads, one per software interrupt

static void check(int intr, inthand_t handler, const char* who) {
    if (intr < NHWI || intr >= NHWI + NSWI) panic("%s: bad intr %d", who, intr);
    if (handler == swi_generic || handler == swi_null) panic("%s: bad handler %p", who, (void*)handler);
}

void swi_dispatcher(int intr) {
    for (swi_chain* c = &swilists[intr - NHWI]; c != nullptr; c = c->next) c->handler();
}

void swi_generic() { swi_dispatcher(swi_intr); }

void register_swi(int intr, inthand_t handler) {
    check(intr, handler, "register_swi");
    SplGuard s(splhigh);
    swi_chain* head = &swilists[intr - NHWI];
    if (ihandlers[intr] == swi_null) {
        ihandlers[intr] = handler;
        return;
    }
    if (head->next == nullptr) {
        head->handler = ihandlers[intr];
        ihandlers[intr] = swi_generic;
    }
    auto* e = static_cast<swi_chain*>(malloc(sizeof(swi_chain), M_DEVBUF, M_NOWAIT));
    if (e == nullptr) panic("register_swi: malloc failed");
    e->handler = handler;
    e->next = nullptr;
    swi_chain* last = head;
    while (last->next != nullptr) last = last->next;
    last->next = e;
}

void unregister_swi(int intr, inthand_t handler) {
    check(intr, handler, "unregister_swi");
    SplGuard s(splhigh);
    swi_chain* head = &swilists[intr - NHWI];
    if (ihandlers[intr] == handler) {
        ihandlers[intr] = swi_null;
    } else if (head->next != nullptr) {
        swi_chain** victim = nullptr;
        for (swi_chain** pp = &head->next; *pp != nullptr; pp = &(*pp)->next)
            if ((*pp)->handler == handler) victim = pp;
        if (victim != nullptr) {
            swi_chain* e = *victim;
            *victim = e->next;
            free(e, M_DEVBUF);
        } else if (head->handler == handler) {
            swi_chain* second = head->next;
            *head = *second;
            free(second, M_DEVBUF);
        }
    }
    if (head->next == nullptr && ihandlers[intr] == swi_generic) ihandlers[intr] = head->handler;
}

}  // namespace rk
