// Hardware-interrupt registration: handler records per line, the multiplexer of shared
// lines, the class masks kept in step with the registered lines, and the statistics names.
// List changes run at splq of the line's bit; the line tables change with interrupts off.
#include "i386/intr/icu.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

extern "C" void (*const hwi_soft[rk::ICU_LEN])();

namespace rk {

intrec* intreclist_head[ICU_LEN];
char intrnames[NR_INTRNAMES * INTRNAME_LEN];
char* eintrnames = intrnames + sizeof intrnames;
u_long intrcnt[NR_INTRNAMES];

constexpr int MAX_NAMED = 48;  // names looked at before giving up

// splz found line n pending and no longer masked: enter it as the hardware would.
void hwi_resume(int intr) { hwi_soft[intr](); }

void intr_mux(void* list) {
    for (auto* p = static_cast<intrec*>(list); p != nullptr; p = p->next) {
        intrmask_t s = splq(p->mask);
        p->handler(p->argument);
        splx(s);
    }
}

static intrec* find_idesc(const intrmask_t* maskptr, int intr) {
    for (intrec* p = intreclist_head[intr]; p != nullptr; p = p->next)
        if (p->maskptr == maskptr) return p;
    return nullptr;
}

// The link that points at idesc, or null when it is not on its line.
static intrec** find_pred(const intrec* idesc, int intr) {
    for (intrec** pp = &intreclist_head[intr]; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == idesc) return pp;
    return nullptr;
}

int update_intr_masks() {
    int changed = 0;
    for (int intr = 0; intr < ICU_LEN; intr++) {
        if (intr == ICU_SLAVEID || intr_mptr[intr] == nullptr) continue;
        *intr_mptr[intr] |= (1u << intr) | SWI_CLOCK_MASK;
        if (intr_mask[intr] != *intr_mptr[intr]) {
            intr_mask[intr] = *intr_mptr[intr];
            changed++;
        }
    }
    return changed;
}

static void update_mux_masks() {
    for (intrec* head : intreclist_head)
        for (intrec* p = head; p != nullptr; p = p->next)
            if (p->maskptr != nullptr) p->mask = *p->maskptr;
}

static void update_masks(intrmask_t* maskptr, int intr) {
    if (maskptr == nullptr) return;
    intrmask_t bit = 1u << intr;
    bool used = find_idesc(maskptr, intr) != nullptr;
    if (used == ((*maskptr & bit) != 0)) return;
    if (used) *maskptr |= bit;
    else *maskptr &= ~bit;
    update_intr_masks();
    update_mux_masks();
}

static void intrnames_init() {
    char* p = intrnames;
    p += strlen(strcpy(p, "???")) + 1;
    for (int i = 0; i < ICU_LEN; i++) p += sprintf(p, "stray irq%d", i) + 1;
}

void update_intrname(int intr, const char* name) {
    static bool named;
    if (!named) {
        intrnames_init();
        named = true;
    }
    char buf[INTRNAME_LEN];
    int slot = 0;
    int len = snprintf(buf, sizeof buf, "%s irq%d", name != nullptr ? name : "???", intr);
    if (len < INTRNAME_LEN) {
        char* cp = intrnames;
        for (int id = 0; id < MAX_NAMED && cp < eintrnames; id++) {
            if (*cp == '\0') {
                if (eintrnames - cp <= len) break;
                strcpy(cp, buf);
                slot = id;
                break;
            }
            if (strcmp(cp, buf) == 0) {
                slot = id;
                break;
            }
            cp += strlen(cp) + 1;
        }
    }
    if (slot == 0) printf("update_intrname: counting %s irq%d as %s\n", name, intr, "???");
    intr_countp[intr] = &intrcnt[slot];
}

static int add_intrdesc(intrec* idesc) {
    int irq = idesc->intr;
    intrec* head = intreclist_head[irq];
    if (head == nullptr) {
        if (icu_setup(irq, idesc->handler, idesc->argument, idesc->maskptr, idesc->flags) != 0) return -1;
        update_intrname(irq, idesc->name);
        intreclist_head[irq] = idesc;
    } else {
        if ((idesc->flags | head->flags) & INTR_EXCL) {
            if (bootverbose) printf("\tdevice combination doesn't support shared irq%d\n", irq);
            return -1;
        }
        if (head->next == nullptr) {
            (void)icu_unset(irq, head->handler);
            if (icu_setup(irq, intr_mux, head, nullptr, 0) != 0) return -1;
            if (bootverbose) printf("\tusing shared irq%d.\n", irq);
            update_intrname(irq, "mux");
        }
        intrec** tail = &intreclist_head[irq];
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = idesc;
    }
    update_masks(idesc->maskptr, irq);
    return 0;
}

intrec* inthand_add(const char* name, int irq, inthand2_t handler, void* arg, intrmask_t* maskptr, int flags) {
    if (irq < 0 || irq >= ICU_LEN) {
        printf("create_intr: requested irq%d too high, limit is %d\n", irq, ICU_LEN - 1);
        return nullptr;
    }
    auto* idesc = static_cast<intrec*>(malloc(sizeof(intrec), M_DEVBUF, M_WAITOK | M_ZERO));
    if (idesc == nullptr) return nullptr;
    if (name == nullptr) name = "???";
    idesc->name = static_cast<char*>(malloc(strlen(name) + 1, M_DEVBUF, M_WAITOK));
    if (idesc->name == nullptr) {
        free(idesc, M_DEVBUF);
        return nullptr;
    }
    strcpy(idesc->name, name);
    idesc->handler = handler;
    idesc->argument = arg;
    idesc->maskptr = maskptr;
    idesc->intr = irq;
    idesc->flags = flags;

    int error;
    {
        intrmask_t s = splq(1u << irq);
        error = add_intrdesc(idesc);
        splx(s);
    }
    if (error != 0) {
        if (bootverbose) printf("\tintr_connect(irq%d) failed, result=%d\n", irq, error);
        free(idesc->name, M_DEVBUF);
        free(idesc, M_DEVBUF);
        return nullptr;
    }
    return idesc;
}

// After the head left a shared line: the multiplexer stays for two or more, the last one
// gets the line to itself.
static void rehead_line(int irq) {
    intrec* head = intreclist_head[irq];
    (void)icu_unset(irq, intr_mux);
    if (head->next != nullptr) {
        (void)icu_setup(irq, intr_mux, head, nullptr, 0);
        update_intrname(irq, "mux");
    } else {
        (void)icu_setup(irq, head->handler, head->argument, head->maskptr, head->flags);
        update_intrname(irq, head->name);
    }
}

int inthand_remove(intrec* idesc) {
    if (idesc == nullptr) return -1;
    int irq = idesc->intr;
    intrec** pp = find_pred(idesc, irq);
    if (pp == nullptr) return -1;
    bool was_head = pp == &intreclist_head[irq];
    *pp = idesc->next;
    if (was_head) {
        intrmask_t s = splq(1u << irq);
        if (intreclist_head[irq] == nullptr) (void)icu_unset(irq, idesc->handler);
        else rehead_line(irq);
        splx(s);
    }
    update_masks(idesc->maskptr, irq);
    free(idesc->name, M_DEVBUF);
    free(idesc, M_DEVBUF);
    return 0;
}

}  // namespace rk
