// Name tables, configuration, firewall-filter, security, statistics, class-of-service and
// sampling messages and the replication query from user mode: the superuser adds and reads
// route classes, a filter, a RED profile and a class table; a
// child that gave up root is refused every change, while reads and the replication query still
// answer it and change nothing.
#include "rtsock_msgs.h"

using namespace rtsmsg;

namespace {

enum : int { EPERM = 1, ENOENT = 2, EFAULT = 14, EINVAL = 22, EOPNOTSUPP = 45 };
enum : int { T_DFW = 14, T_DFWSTATS = 22, T_PFEI = 24, T_PFES = 25, T_RTSTATS = 26, T_NTBL = 28, T_SADB = 44,
             T_PKCS = 45, T_IFSTRACE = 50, T_SYSCONF = 51, T_PROPOSAL = 52, T_SADBSTATS = 53 };
enum : int { T_COSINFO = 33, T_COSFABRIC = 34, T_COSCLASS = 36, T_COSPOLICY = 37, T_COSRED = 38, T_COSREWRT = 39,
             T_COSBW = 40, T_COSPOLICER = 41, T_COSSHAPER = 42, T_SAMPLE = 43, T_MONITOR = 46, T_MONSTATE = 47 };
constexpr int FILTER_LEN = DFW_SMALL_LEN;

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
void filter_get(uint8_t* m, unsigned index) {
    header(m, 40, 36, T_DFW, 40, OP_GET, 6);
    m[15] = 2;
    put16(m, 32, index);
}
// A RED profile with two entries, and a class table of type 1 with one entry.
void red(uint8_t* m, int op, unsigned id) {
    header(m, 36, 35, T_COSRED, 32, op, 11);
    put16(m, 24, id);
    put16(m, 26, 2);
    put16(m, 28, 4);
    put32(m, 32, 0x04030201);
}
void cls(uint8_t* m, int op, unsigned id, uint8_t v) {
    header(m, 44, 35, T_COSCLASS, 40, op, 12);
    put16(m, 28, id);
    put16(m, 30, 1);
    put16(m, 32, 1);  // reads: the tables
    put16(m, 34, 1);
    put16(m, 36, 4);
    put32(m, 40, v);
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
    static uint8_t fm[40 + FILTER_LEN];
    dfw_small_filter(fm, OP_ADD, 5);
    ut_check(send(s, fm) == 0, "the superuser installs filter 5");
    filter_get(m, 5);
    ut_check(send(s, m) == 0 && take(s, buf, sizeof buf) == 364 && same(buf + 49, "wall", 5), "and reads its header");
    red(m, OP_ADD, 3);
    ut_check(send(s, m) == 0, "the superuser adds RED profile 3");
    cls(m, OP_ADD, 7, 0x55);
    ut_check(send(s, m) == 0, "and class table 7");
    uint32_t before = tail_seq(s);
    ut_check(before != 0, "the replication queue answers get-next to its end");

    int pid = fork();
    if (pid != 0) {
        int status = -1;
        ut_check(pid > 0 && wait4(pid, &status, 0, nullptr) == pid && status == 0, "uid 1000's checks all pass");
        ntbl(m, OP_DELETE, 1, 129, nullptr);
        ut_check(send(s, m) == 0, "the superuser deletes the class");
        filter_get(m, 5);
        m[14] = OP_DELETE;
        ut_check(send(s, m) == 0, "and the filter");
        header(m, 20, 35, T_COSINFO, 20, OP_DELETE, 1);
        ut_check(send(s, m) == 0, "and clears the CoS state");
        red(m, OP_GET, 3);
        ut_check(fails(send(s, m), ENOENT), "the profile is gone");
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
    dfw_small_filter(fm, OP_ADD, 6);
    refused += fails(send(s, fm), EPERM);
    dfw_small_filter(fm, OP_CHANGE, 5);
    fm[40 + 9] = 'x';
    refused += fails(send(s, fm), EPERM);
    filter_get(m, 5);
    m[14] = OP_DELETE;
    refused += fails(send(s, m), EPERM);
    header(m, 40, 36, T_DFWSTATS, 40, 6, 1);  // counter reset
    refused += fails(send(s, m), EPERM);
    static const int stat_ops[3] = {OP_ADD, OP_DELETE, 6};
    for (int op : stat_ops) {
        header(m, 28, 36, T_RTSTATS, 28, op, 1);
        refused += fails(send(s, m), EPERM);
    }
    header(m, 28, 36, T_RTSTATS, 28, OP_GET, 1);
    put32(m, 24, 1);  // another process's statistics
    refused += fails(send(s, m), EPERM);
    static const int types[4] = {T_PFEI, T_PFES, T_SADB, T_PKCS};
    for (int type : types) {
        header(m, 76, 36, type, type == T_PKCS ? 64 : 76, OP_ADD, 1);
        refused += fails(send(s, m), EPERM);
    }
    // Class of service and sampling: the info delete would clear every CoS object.
    header(m, 20, 35, T_COSINFO, 20, OP_DELETE, 1);
    refused += fails(send(s, m), EPERM);
    header(m, 32, 35, T_COSFABRIC, 28, OP_ADD, 1);
    put16(m, 24, 1);
    put16(m, 26, 4);
    refused += fails(send(s, m), EPERM);
    cls(m, OP_ADD, 8, 1);
    refused += fails(send(s, m), EPERM);
    cls(m, OP_CHANGE, 7, 0x66);
    refused += fails(send(s, m), EPERM);
    cls(m, OP_DELETE, 7, 0);
    refused += fails(send(s, m), EPERM);
    header(m, 88, 35, T_COSPOLICY, 48, OP_ADD, 1);
    put32(m, 36, 1);  // the fabric policy
    put32(m, 40, 1);
    put32(m, 44, 40);
    refused += fails(send(s, m), EPERM);
    red(m, OP_CHANGE, 3);
    refused += fails(send(s, m), EPERM);
    red(m, OP_DELETE, 3);
    refused += fails(send(s, m), EPERM);
    header(m, 48, 35, T_COSREWRT, 40, OP_ADD, 1);
    put16(m, 28, 2);
    put16(m, 30, 1);
    put16(m, 36, 1);
    put16(m, 38, 6);
    refused += fails(send(s, m), EPERM);
    static const int rate_types[3] = {T_COSBW, T_COSPOLICER, T_COSSHAPER};
    for (int type : rate_types) {
        int len = type == T_COSBW ? 32 : 36;
        header(m, len, 35, type, len, OP_ADD, 1);
        put32(m, 24, 1);
        refused += fails(send(s, m), EPERM);
    }
    header(m, 36, 36, T_SAMPLE, 36, OP_ADD, 1);
    put16(m, 32, 1);
    refused += fails(send(s, m), EPERM);
    static uint8_t mon[272];
    header(mon, 272, 38, T_MONITOR, 272, OP_DELETE, 1);
    refused += fails(send(s, mon), EPERM);
    header(m, 40, 36, T_MONSTATE, 40, OP_CHANGE, 1);
    put32(m, 28, 1);
    refused += fails(send(s, m), EPERM);
    ut_check(refused == 17 + 15, "every change from uid 1000: EPERM");
    red(m, OP_GET, 3);
    ut_check(send(s, m) == 0 && take(s, buf, sizeof buf) == 36 && u32(buf, 32) == 0x04030201,
             "RED profile 3 is unchanged");
    cls(m, OP_GET, 7, 0);
    ut_check(send(s, m) == 0 && take(s, buf, sizeof buf) == 44 && buf[40] == 0x55, "and class table 7");
    cls(m, OP_GET, 8, 0);
    ut_check(fails(send(s, m), ENOENT), "no class table 8 was made");
    header(m, 28, 35, T_COSFABRIC, 28, OP_GET, 1);
    ut_check(fails(send(s, m), ENOENT), "nor a fabric table");
    header(m, 36, 36, T_SAMPLE, 36, OP_GET, 1);
    put16(m, 32, 1);
    ut_check(fails(send(s, m), EOPNOTSUPP), "sampling requests are not served");
    filter_get(m, 5);
    ut_check(send(s, m) == 0 && take(s, buf, sizeof buf) == 364 && same(buf + 49, "wall", 5), "filter 5 is unchanged");
    filter_get(m, 6);
    ut_check(fails(send(s, m), ENOENT), "and no filter 6 was made");
    header(m, 28, 36, T_PFEI, 28, OP_GET, 1);
    ut_check(fails(send(s, m), EOPNOTSUPP), "forwarding-engine requests are not served");
    header(m, 28, 36, T_SADBSTATS, 24, OP_GET, 1);
    put16(m, 16, 1);
    put16(m, 18, 4);
    put16(m, 24, 0xffff);
    ut_check(send(s, m) == 0 && take(s, buf, sizeof buf) == 36 && u32(buf, 28) == 0 && u32(buf, 32) == 0,
             "SA counters of a unit that does not exist: zeros");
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
