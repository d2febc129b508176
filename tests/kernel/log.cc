// log() lines land in the message buffer with their priorities and reach the log reader.
#include "kern/support/log.h"
#include "kern/support/msgbuf.h"
#include "kern/fd/uio.h"
#include "ktest.h"

namespace rk {

static int read_log(char* buf, int size) {
    iovec iov = {buf, static_cast<size_t>(size - 1)};
    uio u{&iov, 1, 0, size - 1, UIO_SYSSPACE, UIO_READ, nullptr};
    int error = logread(nullptr, &u, IO_NDELAY);
    buf[size - 1 - u.uio_resid] = '\0';
    return error;
}

KSCENARIO(log, STARTUP_CONFIGURE) {
    static char area[4096];
    if (!msgbufmapped) msgbufinit(area, sizeof area);
    static char buf[4096];
    int open_error = logopen(nullptr, 0, 0, nullptr);
    int second_open = logopen(nullptr, 0, 0, nullptr);
    while (read_log(buf, sizeof buf) == 0) {}  // what start-up printed so far

    // Nothing may print between logging and reading back: every check prints a line.
    log(LOG_ERR, "a\nb\n");
    printf("c\n");
    log(LOG_INFO, "x");
    log(LOG_ERR, "y\n");
    int read_error = read_log(buf, sizeof buf);
    int empty_error = read_log(buf + 2048, 2048);
    KCHECK_EQ(logclose(nullptr, 0, 0, nullptr), 0, "the log closes");

    KCHECK_EQ(open_error, 0, "the log device opens");
    KCHECK_EQ(second_open, EBUSY, "a second open is refused");
    KCHECK_EQ(read_error, 0, "the reader gets the new text");
    KCHECK_STR(buf, "<3>a\n<3>b\nc\n<6>x\n<3>y\n", "log lines carry their priority, printf lines none");
    KCHECK_EQ(empty_error, EWOULDBLOCK, "an empty ring does not block a non-blocking reader");
    KCHECK_EQ(msgbufp->msg_magic, MSG_MAGIC, "the buffer has its magic");
}

}  // namespace rk
