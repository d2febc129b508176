// Name tables, configuration messages and the replication query from user mode: the superuser
// adds and reads route classes; a child that gave up root is refused every change, while
// reads and the replication query still answer it and change nothing.
#include "rtsock_msgs.h"

using namespace rtsmsg;

namespace {

enum : int { EPERM = 1, ENOENT = 2, EFAULT = 14, EINVAL = 22 };
enum : int { T_NTBL = 28, T_IFSTRACE = 50, T_SYSCONF = 51, T_PROPOSAL = 52 };

uint8_t buf[4096];

// A type-28 message for `name` in `table`.
void ntbl(uint8_t* m, int op, int table, unsigned index, const char* name) {
    int n = name != nullptr ? int(strlen(name)) : 0;
    int len = 32 + (n != 0 ? (n + 4) & ~3 : 0);
    header(m, len, 36, T_NTBL, 32, op, 7);
    put16(m, 24, index);
    m[26] = uint8_t(table);
    m[27] = uint8_t(n != 0 ? n + 1 : 0);
    if (n != 0) memcpy(m + 32, name, static_cast<size_t>(n));
}
void query(uint8_t* m, int op, uint32_t seq_lo) {
    header(m, 52, 36, T_IFSTRACE, 52, op, 9);
    put32(m, 20, seq_lo);
}
void sysconf(uint8_t* m, int op, unsigned code) {
    header(m, 36, 36, T_SYSCONF, 28, op, 1);
    put32(m, 24, 8);
    put16(m, 28, 104);
    put16(m, 30, 8);
    put16(m, 32, code);
}
// The sequence of the youngest queued entry, through get-next from the oldest.
uint32_t tail_seq(int s) {
    uint8_t m[52];
    uint32_t seq = 0;
    query(m, OP_GET, 0);
    for (int i = 0; i < 100000 && send(s, m) == 0 && take(s, buf, sizeof buf) >= 52; i++) {
        seq = u32(buf, 20);
        query(m, OP_GETNEXT, seq);
    }
    return seq;
}

}  // namespace

extern "C" int fork(void);
extern "C" int wait4(int pid, int* status, int options, void* rusage);

extern "C" int main(int, char**) {
    int s = socket(AF_ROUTE, SOCK_SEQPACKET, 0);
    ut_check(s >= 0, "a routing socket");
    uint8_t m[128];
    ntbl(m, OP_ADD, 1, 0, "gold");
    ut_check(send(s, m) == 0, "the superuser adds a source class");
    ntbl(m, OP_GET, 1, 0, "gold");
    ut_check(send(s, m) == 0 && take(s, buf, sizeof buf) == 40 && u16(buf, 24) == 129, "it takes index 129");
    sysconf(m, OP_ADD, 2);
    ut_check(send(s, m) == 0, "a valid configuration message");
    sysconf(m, OP_ADD, 3);
    ut_check(fails(send(s, m), EINVAL), "code 3: EINVAL");
    uint32_t before = tail_seq(s);
    ut_check(before != 0, "the replication queue answers get-next to its end");

    int pid = fork();
    if (pid != 0) {
        int status = -1;
        ut_check(pid > 0 && wait4(pid, &status, 0, nullptr) == pid && status == 0, "uid 1000's checks all pass");
        ntbl(m, OP_DELETE, 1, 129, nullptr);
        ut_check(send(s, m) == 0, "the superuser deletes the class");
        close(s);
        ut_done();
    }
    ut_check(syscall(SYS_setuid, 1000) == 0, "uid 1000 from here on");
    query(m, OP_GET, 0);
    ut_check(send(s, m) == 0 && take(s, buf, sizeof buf) >= 52 && buf[3] == T_IFSTRACE, "the query answers uid 1000");
    ntbl(m, OP_GET, 1, 129, nullptr);
    ut_check(send(s, m) == 0 && take(s, buf, sizeof buf) == 40 && same(buf + 32, "gold", 5),
             "uid 1000 reads the class");
    int refused = 0;
    ntbl(m, OP_ADD, 1, 0, "mine");
    refused += fails(send(s, m), EPERM);
    ntbl(m, OP_DELETE, 1, 129, nullptr);
    refused += fails(send(s, m), EPERM);
    sysconf(m, OP_ADD, 0);
    refused += fails(send(s, m), EPERM);
    header(m, 60, 36, T_PROPOSAL, 60, OP_ADD, 1);
    refused += fails(send(s, m), EPERM);
    query(m, OP_ADD, 0);
    refused += fails(send(s, m), EPERM);
    ut_check(refused == 5, "every change from uid 1000: EPERM");
    ntbl(m, OP_GET, 1, 0, "mine");
    ut_check(fails(send(s, m), ENOENT), "nothing was added");
    ut_check(tail_seq(s) == before, "the queue is as it was");
    ut_check(fails(sendto(s, reinterpret_cast<const void*>(0xc0100000), 52, 0, nullptr, 0), EFAULT),
             "a kernel address as the message: EFAULT");
    query(m, OP_GET, 0);
    put16(m, 12, 200);  // a fixed length beyond the message
    ut_check(fails(send(s, m), 40), "a fixed part longer than the message: EMSGSIZE");
    close(s);
    ut_done();
}
