// Selection records: how pollable objects remember and wake the processes selecting on them.
#pragma once

#include "kern/types.h"

namespace rk {

struct proc;
struct knote_entry;

// poll events
enum : int {
    POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLERR = 0x8, POLLHUP = 0x10, POLLNVAL = 0x20,
    POLLRDNORM = 0x40, POLLRDBAND = 0x80, POLLWRBAND = 0x100,
};

// One descriptor of a poll call.
struct pollfd {
    int32_t fd;
    int16_t events;
    int16_t revents;
};
static_assert(sizeof(pollfd) == 8, "poll copies these in and out");
constexpr int INFTIM = -1;  // poll time-out: wait for ever

struct select_info {
    pid_t sel_pid;           // recorded selector, 0 = none
    knote_entry* sel_note;   // event-queue notes attached to the object
    uint16_t sel_flags;
};
constexpr uint16_t SI_COLL = 0x1;  // more than one process selected

extern int selwait;   // the wait channel of every select and poll sleeper
extern int nselcoll;  // collisions seen

void selrecord(proc* selector, select_info* sip);
void selwakeup(select_info* sip);

}  // namespace rk
