// The kernel message buffer: a ring of logged text at the top of memory that survives a
// warm reboot when it lands at the same place again.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr uint32_t MSG_MAGIC = 0x063062;

// Control record in the last bytes of the area; found again after a warm reboot.
struct msgbuf {
    uint32_t msg_magic;
    uint32_t msg_size;  // bytes in the text ring (area size - record)
    uint32_t msg_bufx;  // write index
    uint32_t msg_bufr;  // read index
    uint32_t msg_ptr;   // address of the text ring (the area's start)
};
static_assert(sizeof(msgbuf) == 20);

inline char* msgbuf_text(const msgbuf* mbp) { return word_ptr<char>(mbp->msg_ptr); }

// Unread bytes between the read and the write index.
inline uint32_t msgbuf_unread(const msgbuf* mbp) {
    return mbp->msg_bufx >= mbp->msg_bufr ? mbp->msg_bufx - mbp->msg_bufr
                                          : mbp->msg_size - mbp->msg_bufr + mbp->msg_bufx;
}

extern msgbuf* msgbufp;
extern int msgbufmapped;      // set once the buffer is usable
extern int msgbuftrigger;     // something was logged since the log device last looked
extern int lastpri;           // priority of the open line, -1 for none
extern int dangling;          // a line is open

void msgbufinit(void* area, size_t size);
void msgaddchar(int c);
void msglogchar(int c, int pri);
void msgbufcopy(const msgbuf* oldp);

// Debugger "show msgbuf".
void db_show_msgbuf(uint32_t addr, bool have_addr, int count, const char* modif);

}  // namespace rk
