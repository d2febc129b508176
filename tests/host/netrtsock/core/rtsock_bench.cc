// Route adds and deletes through the routing socket's send path (messages per second),
// replication entries read by an asynchronous socket (entries per second), and the kernel
// memory a route costs together with its replication entry and its share of the table's
// lookup levels.
// RTS_BENCH_ROUTES sets the batch (default 100000; 2000 with BENCH_SMALL).
#include <benchmark/benchmark.h>

#include "bench_kmem.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mbuf_host.h"
#include "ipc/mbuf/mbuf.h"
#include "ipc/socket/socketvar.h"
#include "kern/start/kern_environment.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"
#include "net/if/if.h"
#include "net/nexthop/rnh.h"
#include "net/route/rnode.h"
#include "net/route/route.h"
#include "net/route/route_table.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/repl/rtsock_ifstate.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_rtmsg.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/core/rtsock_usrreq.h"

namespace rk {
}

namespace {

using namespace rk;

constexpr int AF = 2;
rnh* discard;
ifd dev;
ifl unit;
iff fam;
rtb* table;
socket daemon_so, reader_so;
u_int nroutes;

int bench_table_op(rtb* t, int op, uint32_t options, uint32_t) {
    if (op == 3) return 0;
    if (op != 1) return EOPNOTSUPP;
    rnh* reject = rt_table_rnh_perm_alloc(nullptr, discard_output, RNH_REJECT, 0);
    t->rtb_perm[RTB_PERM_REJECT] = reject;
    uint32_t zero = 0;
    return rn_init(t, options, rt_alloc(0, &zero, RTTYPE_PERM, 0, 0, reject, nullptr));
}

int bench_nhrequest(rtb*, iff*, int type, uint32_t, const uint8_t*, u_int, u_int, uint32_t, const void*,
                    const uint8_t*, rnh** out) {
    *out = type == RNH_DISCARD ? discard : nullptr;
    return *out != nullptr ? 0 : EINVAL;
}
const iff_procs bench_procs = {nullptr, bench_nhrequest, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::vector<uint8_t> route_msg(int op, uint32_t key) {
    rts_rtmsg f = {};
    f.h.len = sizeof f + 4;
    f.h.version = rts_version(RTS_MSG_RT);
    f.h.type = RTS_MSG_RT;
    f.h.fixedlen = sizeof f;
    f.h.op = static_cast<uint8_t>(op);
    f.tableid = table->rtb_id;
    f.af = AF;
    f.rtype = RTTYPE_USER;
    f.nhtype = RNH_DISCARD;
    f.index2 = unit.ifl_index;
    f.keybits = 24;
    std::vector<uint8_t> b(sizeof f + 4);
    std::memcpy(b.data(), &f, sizeof f);
    uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), 0};
    std::memcpy(b.data() + sizeof f, k, 4);
    return b;
}

int send(const std::vector<uint8_t>& b) {
    mbuf* m = rts_getbuf(static_cast<int>(b.size()), nullptr, M_DONTWAIT);
    std::memcpy(m->m_data, b.data(), b.size());
    return rts_output(m, &daemon_so);
}

uint32_t key_of(u_int i) { return 0x01000000u + (i << 8); }

// Routes, tree nodes, the first-byte cache and second-byte level, replication entries.
int64_t route_memory() {
    return int64_t(M_RTABLE->ks_memuse) + M_RNODE->ks_memuse + M_RCACHE->ks_memuse + M_IFSTATE->ks_memuse;
}

void BM_route_add_delete(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> adds, dels;
    for (u_int i = 0; i < nroutes; i++) {
        adds.push_back(route_msg(RTM_OP_ADD, key_of(i)));
        dels.push_back(route_msg(RTM_OP_DELETE, key_of(i)));
    }
    double bytes_per_route = 0;
    for (auto _ : state) {
        int64_t before = route_memory();
        for (auto& m : adds)
            if (send(m) != 0) state.SkipWithError("add failed");
        bytes_per_route = double(route_memory() - before) / nroutes;
        for (auto& m : dels)
            if (send(m) != 0) state.SkipWithError("delete failed");
    }
    state.counters["msgs_per_s"] = benchmark::Counter(double(state.iterations()) * 2 * nroutes, benchmark::Counter::kIsRate);
    state.counters["bytes_per_route"] = bytes_per_route;
}
BENCHMARK(BM_route_add_delete)->Unit(benchmark::kMillisecond);

// An asynchronous socket reads the adds of a batch, then its deletes.
void BM_replication_consume(benchmark::State& state) {
    auto* cb = static_cast<rtcb*>(reader_so.so_pcb);
    uint64_t entries = 0;
    auto read_all = [&] {
        for (;;) {
            rts_async_fill(cb);
            if (reader_so.so_rcv.sb_mb == nullptr) return;
            for (mbuf* m = reader_so.so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt) entries++;
            sbflush(&reader_so.so_rcv);
        }
    };
    for (auto _ : state) {
        state.PauseTiming();
        for (u_int i = 0; i < nroutes; i++) (void)send(route_msg(RTM_OP_ADD, key_of(i)));
        state.ResumeTiming();
        read_all();
        state.PauseTiming();
        for (u_int i = 0; i < nroutes; i++) (void)send(route_msg(RTM_OP_DELETE, key_of(i)));
        state.ResumeTiming();
        read_all();
    }
    state.counters["entries_per_s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_replication_consume)->Unit(benchmark::kMillisecond);

void setup() {
    host::bench_kmem_setup();
    host::mbuf_setup(65536, {"kern.ipc.nmbclusters=1024", "kern.ipc.nmbufs=8192"});
    rts_ifstate_init(nullptr);
    rts_rt_ifstate_init(nullptr);
    rts_if_ifstate_init(nullptr);
    rts_init();
    rts_rtproc_init();
    ifinit();
    rt_table_register(AF, bench_table_op);
    strlcpy(dev.ifd_name, "be0", sizeof dev.ifd_name);
    if (ifd_attach(&dev) != 0 || ifl_attach(&dev, &unit) != 0) abort();
    fam.iff_af = AF;
    fam.iff_procs_ = &bench_procs;
    if (iff_attach(&unit, &fam) != 0) abort();
    discard = rnh_alloc(sizeof(rnh));
    discard->rnh_type = RNH_DISCARD;
    discard->rnh_output = discard_output;
    discard->rnh_iff = &fam;
    rnh_attach(discard);
    rt_table_req q = {};
    q.op = RTM_OP_ADD;
    q.af = AF;
    q.id = RTB_ID_BYNAME;
    q.name = "bench";
    q.namelen = 6;
    q.lrname = "null";
    q.lrnamelen = 5;
    q.options = 1;
    if (rt_table_request(q, &table) != 0) abort();
    nroutes = std::getenv("BENCH_SMALL") != nullptr ? 2000 : 100000;
    if (const char* e = std::getenv("RTS_BENCH_ROUTES")) nroutes = static_cast<u_int>(std::strtoul(e, nullptr, 0));
    if (rts_attach(&daemon_so, 0, 100, true) != 0 || rts_attach(&reader_so, 0, 200, true) != 0) abort();
    auto* cb = static_cast<rtcb*>(reader_so.so_pcb);
    reader_so.so_rcv.sb_hiwat = 1u << 24;
    reader_so.so_rcv.sb_mbmax = 1u << 26;
    if (rts_setasyncmode(cb, RTS_ASYNC_IFSTATE) != 0 || rts_setflags(cb, ROUTE_F_SUPERUSER | 1u << 7) != 0) abort();
}

}  // namespace

int main(int argc, char** argv) {
    setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
