// The message buffer ring: characters are added one at a time, at any interrupt level.
#include "kern/support/msgbuf.h"
#include "ddb/ddb.h"
#include "kern/spl.h"
#include "kern/sysctl/sysctl.h"
#include "kern/systm.h"

namespace rk {

msgbuf* msgbufp;
int msgbufmapped;
int msgbuftrigger;
int lastpri = -1;
int dangling;

// A record left by an earlier boot is trusted only as far as it keeps every index inside
// the area: a damaged one must not steer msgaddchar out of it.
static bool msgbuf_intact(const msgbuf* mbp, void* area, uint32_t ring) {
    return mbp->msg_magic == MSG_MAGIC && mbp->msg_ptr == ptr_word(area) &&
           mbp->msg_size == ring && mbp->msg_bufx < ring && mbp->msg_bufr < ring;
}

void msgbufinit(void* area, size_t size) {
    RK_ASSERT(size > sizeof(msgbuf), "msgbufinit: area of %u bytes", static_cast<u_int>(size));
    uint32_t ring = static_cast<uint32_t>(size - sizeof(msgbuf));
    auto* mbp = reinterpret_cast<msgbuf*>(static_cast<char*>(area) + ring);
    if (!msgbuf_intact(mbp, area, ring)) {
        bzero(area, size);
        mbp->msg_magic = MSG_MAGIC;
        mbp->msg_size = ring;
        mbp->msg_bufx = mbp->msg_bufr = 0;
        mbp->msg_ptr = ptr_word(area);
    }
    msgbuf* oldp = msgbufp;
    msgbufp = mbp;
    if (msgbufmapped && oldp != nullptr && oldp != mbp) msgbufcopy(oldp);
    msgbufmapped = 1;
}

void msgaddchar(int c) {
    msgbuf* mbp = msgbufp;
    msgbuf_text(mbp)[mbp->msg_bufx] = static_cast<char>(c);
    if (++mbp->msg_bufx >= mbp->msg_size) mbp->msg_bufx = 0;
    // A full ring drops its oldest character.
    if (mbp->msg_bufx == mbp->msg_bufr && ++mbp->msg_bufr >= mbp->msg_size) mbp->msg_bufr = 0;
}

static void msgaddpri(int pri) {
    char digits[12];
    int n = 0;
    auto v = static_cast<u_int>(pri);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    msgaddchar('<');
    while (n > 0) msgaddchar(digits[--n]);
    msgaddchar('>');
}

void msglogchar(int c, int pri) {
    if (!msgbufmapped || c == '\0' || c == '\r') return;
    if (pri != -1 && pri != lastpri) {
        if (dangling) {
            msgaddchar('\n');
            dangling = 0;
        }
        msgaddpri(pri);
        lastpri = pri;
    }
    msgaddchar(c);
    if (c == '\n') {
        dangling = 0;
        lastpri = -1;
    } else {
        dangling = 1;
    }
}

void msgbufcopy(const msgbuf* oldp) {
    const char* text = msgbuf_text(oldp);
    for (uint32_t i = oldp->msg_bufr; i != oldp->msg_bufx;) {
        msglogchar(text[i], -1);
        if (++i >= oldp->msg_size) i = 0;
    }
}

void db_show_msgbuf(uint32_t, bool, int, const char*) {
    if (!msgbufmapped) {
        db_printf("msgbuf not mapped yet\n");
        return;
    }
    const msgbuf* mbp = msgbufp;
    db_printf("msgbufp = %p\n", static_cast<const void*>(mbp));
    db_printf("magic = %x, size = %d, r= %d, w = %d, ptr = %p\n", mbp->msg_magic,
              mbp->msg_size, mbp->msg_bufr, mbp->msg_bufx, static_cast<void*>(msgbuf_text(mbp)));
    const char* text = msgbuf_text(mbp);
    for (uint32_t i = 0; i < mbp->msg_size; i++) {
        uint32_t j = (mbp->msg_bufr + i) % mbp->msg_size;
        db_printf("%c", text[j]);
    }
    db_printf("\n");
}

// machdep.msgbuf: the ring from the read index to its end, then from its start up to it.
static int sysctl_machdep_msgbuf(SYSCTL_HANDLER_ARGS) {
    if (msgbufp == nullptr || msgbufp->msg_magic != MSG_MAGIC) return ENOENT;
    const char* text = msgbuf_text(msgbufp);
    uint32_t r = msgbufp->msg_bufr;
    int error = SYSCTL_OUT(req, text + r, msgbufp->msg_size - r);
    if (error != 0 || r == 0) return error;
    return SYSCTL_OUT(req, text, r);
}
SYSCTL_PROC(_machdep, OID_AUTO, msgbuf, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_machdep_msgbuf, "A");

// machdep.msgbuf_clear: any value written empties the buffer; the leaf always reads 0.
static int sysctl_machdep_msgbuf_clear(SYSCTL_HANDLER_ARGS) {
    return sysctl_int_through(oidp, 0, req, [](int) {
        if (msgbufp == nullptr || msgbufp->msg_magic != MSG_MAGIC) return 0;
        SplGuard g(splhigh);
        bzero(msgbuf_text(msgbufp), msgbufp->msg_size);
        msgbufp->msg_bufx = 0;
        msgbufp->msg_bufr = 0;
        return 0;
    });
}
SYSCTL_PROC(_machdep, OID_AUTO, msgbuf_clear, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_machdep_msgbuf_clear, "I");

DB_SHOW_COMMAND(msgbuf, db_show_msgbuf_cmd) {
    db_show_msgbuf(static_cast<uint32_t>(addr), have_addr, count, modif);
}

}  // namespace rk
