// The event-queue calls and their record as the test programs call them.
#pragma once

#include "utest.h"

extern "C" {
struct kevent {
    uint32_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    int32_t data;
    void* udata;
};
struct timespec {
    int32_t tv_sec, tv_nsec;
};
int kqueue(void);
int kevent(int kq, const struct kevent* changes, int nchanges, struct kevent* events, int nevents,
           const timespec* timeout);
}
static_assert(sizeof(struct kevent) == 20);
