// Interface requests through the send path against the interface model: the ordered checks
// of each processor with the statistics cell each refusal is counted in, replies of reads
// and of the add-and-get ops, the MAC database and counters, the refusals of a process that
// is not the superuser, the reports of groups 0-3 and the interface dump of net.routetable.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rt_fixture.h"
#include "rts_sock.h"
#include "ipc/socket/socketvar.h"
#include "kern/af.h"
#include "kern/sysctl/sysctl.h"
#include "net/if/if_request.h"
#include "netrtsock/core/rtsock_async.h"
#include "netrtsock/msg/rtsock_ifdev.h"
#include "netrtsock/msg/rtsock_ifmsg.h"
#include "netrtsock/core/rtsock_listen.h"
#include "netrtsock/msg/rtsock_rtproc.h"
#include "netrtsock/core/rtsock_sysctl.h"
#include "netrtsock/core/rtsock_usrreq.h"
#include "netrtsock/repl/rtsock_sysconf.h"

SET_DECLARE(sysctl_set);

namespace rk::rtt {
namespace {

// Devices the "tst" add handler makes: plain devices with an info procedure and a MAC
// database procedure that claims more entries than the record holds.
std::vector<ifd*> made;
uint16_t macdb_count = 100;
int tst_info(ifd*, void* buf, u_int len) {
    if (buf == nullptr) return 6;
    memset(buf, 0x5a, len);
    return 6;
}
int tst_macdb(ifd*, int, void* ref) {
    auto* rec = static_cast<rts_macdb_rec*>(ref);
    rec->count = macdb_count;
    rec->cursor = static_cast<uint16_t>(rec->cursor + 1);
    memset(rec->entries, 0x33, sizeof rec->entries);
    return 0;
}
int tst_macstats(ifd*, int, void* ref) {
    memset(ref, 0x44, RTS_MACSTATS_LEN);
    return 0;
}
int tst_ifdconfig(ifd* d, int op, const void*) {
    if (op == RTM_OP_CHANGE) return 0;
    if (op != RTM_OP_DELETE) return EOPNOTSUPP;
    ifd_detach(d);
    for (auto it = made.begin(); it != made.end(); ++it)
        if (*it == d) {
            made.erase(it);
            break;
        }
    delete d;
    return 0;
}
int tst_add(ifd*, int, u_int namelen, const char* name, const void* msg, ifd** out) {
    auto* d = new ifd{};
    memcpy(d->ifd_name, name, namelen);
    const auto* m = static_cast<const if_dev_msg*>(msg);
    if (m != nullptr && m->dm_media != nullptr) memcpy(d->ifd_attr, m->dm_media, IFD_ATTR_LEN);
    d->ifd_procs_.ifdconfig = tst_ifdconfig;
    d->ifd_procs_.ifdinfo = tst_info;
    d->ifd_procs_.getmacdb = tst_macdb;
    d->ifd_procs_.getmacstats = tst_macstats;
    if (int err = ifd_attach(d)) {
        delete d;
        return err;
    }
    made.push_back(d);
    *out = d;
    return 0;
}
ifd_add_handler tst = {{}, "tst", tst_add};

rts_ifdmsg dev_fixed(int op, uint8_t namelen = 0) {
    rts_ifdmsg f = fixed_part<rts_ifdmsg>(RTS_MSG_IFD, op);
    f.namelen = namelen;
    return f;
}

class IfProcs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        static bool inited;
        if (!inited) {
            rts_init();
            ifd_add_register(&tst);
            sysctl_register_set(SET_BEGIN(sysctl_set), SET_LIMIT(sysctl_set));
        }
        inited = true;
    }
    void SetUp() override {
        host::console_take();
        recording(false);
    }
    void TearDown() override {
        while (!made.empty()) {
            ifd* out = nullptr;
            ASSERT_EQ(ifd_request(RTM_OP_DELETE, {made.back()->ifd_index, 0, nullptr, 0, 0}, nullptr, &out), 0);
        }
        EXPECT_EQ(rts_current_request(), nullptr);
    }
    static int send(Sock& s, const Bytes& b) { return rts_output(packet(b), &s.so); }
    static Bytes add_dev(Sock& s, const std::string& name, int op = RTM_OP_ADD_GET) {
        Bytes media(60, 0);
        media[IFDA_MEDIA] = 6;
        rts_ifdmsg f = dev_fixed(op, static_cast<uint8_t>(name.size() + 1));
        f.medialen = 60;
        Bytes tail = name_part(name);
        tail.insert(tail.end(), media.begin(), media.end());
        EXPECT_EQ(send(s, message(f, tail)), 0) << name;
        return s.reply();
    }
};

TEST_F(IfProcs, DeviceAddAndGetAnswerWithTheDeviceMessage) {
    Sock daemon(true);
    // Op 8 is an add answered like a get: op 4, the request's seq, and the device info.
    Bytes rep = add_dev(daemon, "tst0");
    ASSERT_EQ(rep.size(), 72u + 8 + 60 + 8);
    EXPECT_EQ(rep[3], RTS_MSG_IFD);
    EXPECT_EQ(rep[14], RTM_OP_GET);
    EXPECT_EQ(get32(rep, 4), 4711u);
    EXPECT_EQ(rep[62], IFINFO_TLVS);
    EXPECT_EQ(get16(rep, 68), 6);
    EXPECT_EQ(rep[140], 0x5a);
    EXPECT_EQ(rep[72 + 8 + IFDA_MEDIA], 6);  // the media block the add request gave
    uint16_t index = get16(rep, 24);
    ASSERT_NE(index, 0);
    // A get by index; a get-next from it answers op 5 with the next device.
    rts_ifdmsg g = dev_fixed(RTM_OP_GET);
    g.index = index;
    ASSERT_EQ(send(daemon, message(g, {})), 0);
    rep = daemon.reply();
    EXPECT_EQ(get16(rep, 24), index);
    EXPECT_EQ(0, memcmp(&rep[72], "tst0", 5));
    rts_ifdmsg n = dev_fixed(RTM_OP_GETNEXT, 4);
    ASSERT_EQ(send(daemon, message(n, name_part("fe0"))), 0);
    rep = daemon.reply();
    EXPECT_EQ(rep[14], RTM_OP_GETNEXT);
    // A plain add answers nothing; the name is taken.
    EXPECT_EQ(send(daemon, message(dev_fixed(RTM_OP_ADD, 5), name_part("tst0"))), EEXIST);
    EXPECT_TRUE(daemon.reply().empty());
    g.h.op = RTM_OP_DELETE;
    EXPECT_EQ(send(daemon, message(g, {})), 0);
    EXPECT_TRUE(daemon.reply().empty());
    g.h.op = RTM_OP_GET;
    EXPECT_EQ(send(daemon, message(g, {})), ENOENT);
}

struct CheckCase {
    const char* what;
    Bytes msg;
    int err;
};

// Each case is refused by the first check it fails, and counted in the error cell.
void run_checks(const std::vector<CheckCase>& cases) {
    for (const CheckCase& c : cases) {
        Sock s(true);
        int type = c.msg[3], op = c.msg[14];
        EXPECT_EQ(rts_output(packet(c.msg), &s.so), c.err) << c.what;
        EXPECT_EQ(s.errors(type, op), c.err != 0 ? 1u : 0u) << c.what;
        if (c.err != 0) EXPECT_TRUE(s.reply().empty()) << c.what;
    }
}

TEST_F(IfProcs, DeviceRequestChecks) {
    auto with = [](rts_ifdmsg f, const Bytes& tail) { return message(f, tail); };
    rts_ifdmsg v36 = dev_fixed(RTM_OP_GET);
    v36.h.version = 36;
    v36.h.fixedlen = 20;
    Bytes old = with(v36, {});
    old.resize(20);
    old[0] = 20;
    rts_ifdmsg f20 = dev_fixed(RTM_OP_GET);
    f20.h.fixedlen = 20;
    Bytes short37 = with(dev_fixed(RTM_OP_GET), {});
    short37.resize(60);
    short37[0] = 60;
    rts_ifdmsg over = dev_fixed(RTM_OP_GET);
    over.h.fixedlen = 76;
    rts_ifdmsg media59 = dev_fixed(RTM_OP_GET);
    media59.medialen = 59;
    rts_ifdmsg ll = dev_fixed(RTM_OP_GET);
    ll.lladdrlen = 8;
    rts_ifdmsg named = dev_fixed(RTM_OP_GET, 8);
    rts_ifdmsg longname = dev_fixed(RTM_OP_GET, 64);
    rts_ifdmsg third = dev_fixed(RTM_OP_GET);
    third.thirdlen = 4;
    rts_ifdmsg info = dev_fixed(RTM_OP_GET);
    info.infolen = 8;
    info.infotype = 1;
    Bytes ll0(8, 0), ll9(8, 0), long_name(64, 'x');
    ll9[0] = 9;
    Bytes third_ok = {4, 1, 2, 3};
    run_checks({
        {"version 36 with a 20-byte fixed part reads as the local device", old, 0},
        {"version 37 with a 20-byte fixed part", with(f20, Bytes(8, 0)), EINVAL},
        {"version 37 shorter than its fixed part", short37, EMSGSIZE},
        {"fixed length beyond the message", with(over, {}), EMSGSIZE},
        {"media block of 59", with(media59, Bytes(60, 0)), EMSGSIZE},
        {"link address starting with 0", with(ll, ll0), EMSGSIZE},
        {"link address longer than declared", with(ll, ll9), EMSGSIZE},
        {"name past the end", with(named, {}), EMSGSIZE},
        {"name longer than a device name", with(longname, long_name), EINVAL},
        {"third link address well formed", with(third, third_ok), 0},
        {"info area past the end", with(info, Bytes(4, 0)), EMSGSIZE},
    });
}

TEST_F(IfProcs, UnitFamilyAddressRequests) {
    Sock s(true);
    // A unit get by device name and unit number; its reply carries the unit info flag set.
    rts_iflmsg u = fixed_part<rts_iflmsg>(RTS_MSG_IFL, RTM_OP_GET);
    u.namelen = 4;
    u.unit = 2;
    ASSERT_EQ(send(s, message(u, name_part("fe0"))), 0);
    Bytes rep = s.reply();
    ASSERT_EQ(rep.size(), 72u + 4 + 8);
    EXPECT_EQ(get16(rep, 26), units[2]->ifl_index);
    EXPECT_EQ(get16(rep, 28), dev.ifd_index);
    EXPECT_EQ(get32(rep, 4), 4711u);
    // A family get by unit index.
    rts_iffmsg f = fixed_part<rts_iffmsg>(RTS_MSG_IFF, RTM_OP_GET);
    f.index = units[1]->ifl_index;
    f.af = AF;
    ASSERT_EQ(send(s, message(f, {})), 0);
    rep = s.reply();
    ASSERT_EQ(rep.size(), 64u);
    EXPECT_EQ(rep[52], AF);
    EXPECT_EQ(get16(rep, 26), units[1]->ifl_index);
    // Addresses: the test family has no address procedure.
    rts_ifamsg a = fixed_part<rts_ifamsg>(RTS_MSG_IFA, RTM_OP_GET);
    a.index = units[1]->ifl_index;
    a.af = AF;
    EXPECT_EQ(send(s, message(a, {})), ENOENT);

    rts_iflmsg uinfo = u;
    uinfo.infolen = 12;
    uinfo.infotype = 1;
    rts_iflmsg uaddr = u;
    uaddr.addrlen = 4;
    rts_iflmsg ulink = u;
    ulink.linklen = 4;
    rts_iffmsg ffilter = f;
    ffilter.filterlen = 12;
    rts_iffmsg fold = f;
    fold.h.version = 36;
    fold.h.fixedlen = 56;
    rts_ifamsg akeys = a;
    akeys.dstbits = 33;  // two words
    rts_ifamsg anew = a;
    anew.h.fixedlen = 52;
    Bytes n4 = name_part("fe0");
    auto cat = [](Bytes x, const Bytes& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    Bytes fold_msg = message(f, {});
    fold_msg.resize(56);
    fold_msg[0] = 56;
    fold_msg[2] = 36;
    fold_msg[12] = 56;
    run_checks({
        {"unit info past the end", message(uinfo, cat(n4, Bytes(8, 0))), EMSGSIZE},
        {"unit address object starting with 0", message(uaddr, cat(n4, Bytes(4, 0))), EMSGSIZE},
        {"unit link parameters not 8 bytes", message(ulink, cat(n4, Bytes(4, 0))), EMSGSIZE},
        {"family filter record not 14 bytes", message(ffilter, Bytes(12, 0)), EMSGSIZE},
        {"family of an older version with 56 bytes", fold_msg, 0},
        {"address key past the end", message(akeys, Bytes(4, 0)), EMSGSIZE},
        {"address fixed part below 56", message(anew, {}), EINVAL},
    });
    EXPECT_TRUE(s.reply().empty());
}

// Every state-changing op of every interface type from a process that is not the
// superuser: EPERM, counted, and nothing changes (the device set and its messages).
TEST_F(IfProcs, NonSuperuserChangesNothing) {
    Sock daemon(true), user(false, 1000);
    add_dev(daemon, "tst9");
    ifd* d = made.back();
    u_int devices = ifd_count, units_before = ifl_count;
    std::vector<Bytes> msgs;
    for (int op : {int(RTM_OP_ADD), int(RTM_OP_CHANGE), int(RTM_OP_DELETE), int(RTM_OP_TYPE6), int(RTM_OP_TYPE7),
                   int(RTM_OP_ADD_GET), int(RTM_OP_CHANGE_GET)}) {
        rts_ifdmsg fd = dev_fixed(op, 5);
        fd.index = d->ifd_index;
        msgs.push_back(message(fd, name_part("tst9")));
        rts_iflmsg fl = fixed_part<rts_iflmsg>(RTS_MSG_IFL, op);
        fl.dev = d->ifd_index;
        fl.unit = 1;
        msgs.push_back(message(fl, {}));
        rts_iffmsg ff = fixed_part<rts_iffmsg>(RTS_MSG_IFF, op);
        ff.index = units[0]->ifl_index;
        ff.af = AF;
        msgs.push_back(message(ff, {}));
        rts_ifamsg fa = fixed_part<rts_ifamsg>(RTS_MSG_IFA, op);
        fa.index = units[0]->ifl_index;
        fa.af = AF;
        msgs.push_back(message(fa, {}));
        rts_macdbmsg fm = fixed_part<rts_macdbmsg>(RTS_MSG_MACDB, op);
        fm.index = d->ifd_index;
        msgs.push_back(message(fm, {}));
        rts_macstatsmsg fs = fixed_part<rts_macstatsmsg>(RTS_MSG_MACSTATS, op);
        fs.index = d->ifd_index;
        msgs.push_back(message(fs, {}));
    }
    Bytes before;
    {
        rts_ifdmsg g = dev_fixed(RTM_OP_GET);
        g.index = d->ifd_index;
        ASSERT_EQ(send(daemon, message(g, {})), 0);
        before = daemon.reply();
    }
    for (const Bytes& m : msgs) {
        EXPECT_EQ(send(user, m), EPERM) << "type " << int(m[3]) << " op " << int(m[14]);
        EXPECT_EQ(user.errors(m[3], m[14]), 1u) << "type " << int(m[3]) << " op " << int(m[14]);
        EXPECT_TRUE(user.reply().empty());
        user.stats->cell[RTS_STAT_ERROR][m[3]][m[14]].requests = 0;
    }
    EXPECT_EQ(ifd_count, devices);
    EXPECT_EQ(ifl_count, units_before);
    rts_ifdmsg g = dev_fixed(RTM_OP_GET);
    g.index = d->ifd_index;
    ASSERT_EQ(send(user, message(g, {})), 0);  // reading is open to anyone
    EXPECT_EQ(user.reply(), before);
}

TEST_F(IfProcs, MacDatabaseAndCounters) {
    Sock daemon(true);
    add_dev(daemon, "tst4");
    uint16_t before = made.back()->ifd_index;
    add_dev(daemon, "tst5");
    ifd* d = made.back();
    ASSERT_EQ(ifd_rtcb_getnext_ifd(before, nullptr, 0), d);
    // The driver claims 100 entries: the reply holds the 24 the record has room for.
    // A get-next goes on from "tst4" to "tst5".
    rts_macdbmsg db = fixed_part<rts_macdbmsg>(RTS_MSG_MACDB, RTM_OP_GETNEXT);
    db.index = before;
    db.kind = 2;
    db.cursor = 17;
    macdb_count = 100;
    ASSERT_EQ(send(daemon, message(db, {})), 0);
    Bytes rep = daemon.reply();
    ASSERT_EQ(rep.size(), 32u + 8 + 24 * 48);
    EXPECT_EQ(get16(rep, 28), 24);
    EXPECT_EQ(get16(rep, 30), 24 * 48);
    EXPECT_EQ(get16(rep, 22), 18);  // the driver got cursor 17 and moved on
    EXPECT_EQ(rep[20], 2);
    EXPECT_EQ(rep[14], RTM_OP_GETNEXT);
    EXPECT_EQ(rep.back(), 0x33);
    db.h.op = RTM_OP_GET;
    db.index = d->ifd_index;
    macdb_count = 2;
    ASSERT_EQ(send(daemon, message(db, {})), 0);
    rep = daemon.reply();
    ASSERT_EQ(rep.size(), 32u + 8 + 2 * 48);
    EXPECT_EQ(get16(rep, 22), 1);  // a get starts the driver at 0
    // Op 6 is served and answers nothing: the request does not come back as a reply.
    db.h.op = RTM_OP_TYPE6;
    EXPECT_EQ(send(daemon, message(db, {})), 0);
    EXPECT_TRUE(daemon.reply().empty());
    rts_macstatsmsg st = fixed_part<rts_macstatsmsg>(RTS_MSG_MACSTATS, RTM_OP_TYPE6);
    st.index = d->ifd_index;
    EXPECT_EQ(send(daemon, message(st, {})), 0);
    EXPECT_TRUE(daemon.reply().empty());
    st.h.op = RTM_OP_GET;
    st.kind = 1;
    ASSERT_EQ(send(daemon, message(st, {})), 0);
    rep = daemon.reply();
    ASSERT_EQ(rep.size(), 148u + 8);
    EXPECT_EQ(rep[24], 0x44);
    EXPECT_EQ(rep[147], 0x44);
    // The device "fe0" has no database procedure.
    db.index = dev.ifd_index;
    db.h.op = RTM_OP_GET;
    EXPECT_EQ(send(daemon, message(db, {})), EPROTONOSUPPORT);

    Bytes db31 = message(fixed_part<rts_macdbmsg>(RTS_MSG_MACDB, RTM_OP_GET), {});
    db31.resize(31);
    db31[0] = 31;
    rts_macdbmsg ents = fixed_part<rts_macdbmsg>(RTS_MSG_MACDB, RTM_OP_GET);
    ents.entbytes = 48;
    rts_macdbmsg noname = fixed_part<rts_macdbmsg>(RTS_MSG_MACDB, RTM_OP_GET);
    noname.index = d->ifd_index;
    rts_macstatsmsg st3 = fixed_part<rts_macstatsmsg>(RTS_MSG_MACSTATS, RTM_OP_DELETE);
    rts_macstatsmsg st36 = fixed_part<rts_macstatsmsg>(RTS_MSG_MACSTATS, RTM_OP_GET);
    st36.h.fixedlen = 144;
    run_checks({
        {"database request of 31 bytes", db31, EMSGSIZE},
        {"database entries past the end", message(ents, {}), EMSGSIZE},
        {"database request of 32 bytes reaches the service", message(noname, {}), 0},
        {"statistics op 3", message(st3, {}), EOPNOTSUPP},
        {"statistics fixed part below 148", message(st36, Bytes(4, 0)), EINVAL},
    });
}

TEST_F(IfProcs, ReportsGoToOtherProcessesOfTheGroups) {
    Sock daemon(true, 60), own(false, 60), other(false, 61);
    ASSERT_EQ(rts_setflags(&own.cb, 0xf), 0);
    ASSERT_EQ(rts_setflags(&other.cb, 0xf), 0);
    EXPECT_EQ(rts_ifdlisteners, 1);
    Bytes rep = add_dev(daemon, "tst7", RTM_OP_ADD);
    EXPECT_TRUE(rep.empty());
    Bytes got = other.reply();
    ASSERT_GE(got.size(), 72u);
    EXPECT_EQ(got[3], RTS_MSG_IFD);
    EXPECT_EQ(got[14], RTM_OP_ADD);
    EXPECT_EQ(0, memcmp(&got[72], "tst7", 5));
    EXPECT_EQ(get16(got, 68), 0);  // adds carry no device info
    // The requesting process's own socket has not asked for its own reports.
    EXPECT_TRUE(own.reply().empty());
    rts_ifdmsg del = dev_fixed(RTM_OP_DELETE, 5);
    ASSERT_EQ(send(daemon, message(del, name_part("tst7"))), 0);
    got = other.reply();
    ASSERT_GE(got.size(), 72u);
    EXPECT_EQ(got[14], RTM_OP_DELETE);
    ASSERT_EQ(rts_setflags(&own.cb, 0), 0);
    ASSERT_EQ(rts_setflags(&other.cb, 0), 0);
    EXPECT_EQ(rts_ifdlisteners, 0);
    EXPECT_EQ(rts_ifalisteners, 0);
}

struct Dumped {
    int type;
    uint16_t index;  // device index (type 5) or logical-interface index
};

std::vector<Dumped> dump(int selector, int* err = nullptr) {
    int name[] = {CTL_NET, AF_ROUTE, 0, 0, RTS_DUMP_IFS, selector};
    std::vector<uint8_t> out(1 << 16);
    size_t room = out.size(), len = 0;
    int e = kernel_sysctl(nullptr, name, 6, out.data(), &room, nullptr, 0, &len);
    if (err != nullptr) *err = e;
    std::vector<Dumped> v;
    uint32_t seq = 0;
    for (size_t off = 0; e == 0 && off + RTS_MSG_MINLEN <= len;) {
        uint16_t mlen;
        memcpy(&mlen, &out[off], 2);
        uint32_t s;
        memcpy(&s, &out[off + 4], 4);
        EXPECT_EQ(s, ++seq);
        EXPECT_EQ(out[off + 14], RTM_OP_GET);
        int type = out[off + 3];
        uint16_t idx;
        memcpy(&idx, &out[off + (type == RTS_MSG_IFD ? 24 : 26)], 2);
        v.push_back({type, idx});
        if (mlen == 0) break;
        off += mlen;
    }
    return v;
}

TEST_F(IfProcs, InterfaceDumpFollowsTheSelector) {
    auto count = [](const std::vector<Dumped>& v, int type, bool local) {
        int n = 0;
        for (const Dumped& d : v) n += d.type == type && (d.index == 0) == local;
        return n;
    };
    std::vector<Dumped> all = dump(0);  // 0 reads as 15
    EXPECT_EQ(count(all, RTS_MSG_IFD, false), static_cast<int>(ifd_count));  // the local device is not counted
    EXPECT_EQ(count(all, RTS_MSG_IFD, true), 0);
    EXPECT_GE(count(all, RTS_MSG_IFL, false), static_cast<int>(NUNITS));
    EXPECT_GE(count(all, RTS_MSG_IFF, false), static_cast<int>(NUNITS));
    // Units follow their device and families their unit.
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].type == RTS_MSG_IFD && all[i].index == dev.ifd_index) {
            ASSERT_LT(i + 2, all.size());
            EXPECT_EQ(all[i + 1].type, RTS_MSG_IFL);
            EXPECT_EQ(all[i + 1].index, units[0]->ifl_index);
            EXPECT_EQ(all[i + 2].type, RTS_MSG_IFF);
        }
    std::vector<Dumped> devs = dump(0x01);
    EXPECT_EQ(devs.size(), ifd_count);
    for (const Dumped& d : devs) EXPECT_EQ(d.type, RTS_MSG_IFD);
    std::vector<Dumped> local = dump(0x11);
    EXPECT_EQ(count(local, RTS_MSG_IFD, true), 1);
    EXPECT_EQ(count(local, RTS_MSG_IFL, true) + count(local, RTS_MSG_IFL, false), 0);
    EXPECT_EQ(dump(0x08).size(), 0u);  // the test families have no addresses
    int err = 0;
    dump(0x0f, &err);
    EXPECT_EQ(err, 0);
    int name[] = {CTL_NET, AF_ROUTE, 0, 0, RTS_DUMP_IFS, 15};
    uint32_t v = 1;
    size_t room = 0;
    EXPECT_EQ(kernel_sysctl(nullptr, name, 6, nullptr, &room, &v, sizeof v, nullptr), EPERM);
}

// A replication client of groups 0-3 replays the live interfaces, parents first, and goes on
// past them; a device added and deleted later comes as its add and then the delete built
// from what was kept at detach.
TEST_F(IfProcs, ReplicationOfDevicesUnitsAndFamilies) {
    Sock daemon(true, 60), client(true, 61);
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 0xf), 0);
    auto drain = [&] {
        std::vector<Bytes> v;
        for (int i = 0; i < 1000; i++) {
            rts_async_fill(&client.cb);
            if (client.so.so_rcv.sb_mb == nullptr) break;
            while (client.so.so_rcv.sb_mb != nullptr) v.push_back(client.reply());
        }
        return v;
    };
    std::vector<Bytes> replay = drain();
    int fe0_at = -1, units_seen = 0, fams_seen = 0, local_units = 0;
    for (size_t i = 0; i < replay.size(); i++) {
        const Bytes& m = replay[i];
        ASSERT_GE(m.size(), 20u);
        EXPECT_EQ(m[14], RTM_OP_ADD);
        if (m[3] == RTS_MSG_IFD && get16(m, 24) == dev.ifd_index) fe0_at = static_cast<int>(i);
        if (m[3] == RTS_MSG_IFL) {
            local_units += get16(m, 28) == 0;
            if (get16(m, 28) == dev.ifd_index) {
                units_seen++;
                EXPECT_GE(fe0_at, 0) << "a unit before its device";
            }
        }
        if (m[3] == RTS_MSG_IFF && get16(m, 28) == dev.ifd_index) {
            fams_seen++;
            EXPECT_GT(units_seen, 0) << "a family before its unit";
        }
    }
    EXPECT_GE(fe0_at, 0);
    EXPECT_EQ(units_seen, static_cast<int>(NUNITS));
    EXPECT_EQ(fams_seen, static_cast<int>(NUNITS));
    EXPECT_EQ(local_units, 0);

    add_dev(daemon, "tst3");
    uint16_t index = made.back()->ifd_index;
    std::vector<Bytes> got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][14], RTM_OP_ADD);
    EXPECT_EQ(get16(got[0], 24), index);
    EXPECT_EQ(get16(got[0], 68), 0);  // an add carries no device info
    rts_ifdmsg del = dev_fixed(RTM_OP_DELETE, 5);
    ASSERT_EQ(send(daemon, message(del, name_part("tst3"))), 0);
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    Bytes want(80, 0);
    want[0] = 80;
    want[2] = 37;
    want[3] = RTS_MSG_IFD;
    want[12] = 72;
    want[14] = RTM_OP_DELETE;
    memcpy(&want[24], &index, 2);
    want[63] = 5;
    memcpy(&want[72], "tst3", 4);
    memcpy(&want[4], &got[0][4], 8);  // the client's own counter and the origin
    want[16] = got[0][16];
    uint32_t gen = 0;
    memcpy(&gen, &got[0][48], 4);
    EXPECT_NE(gen, 0u);  // the device's generation, kept at detach
    memcpy(&want[48], &gen, 4);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[0][i], want[i]) << "byte " << i;
    EXPECT_EQ(ift_lookup(&ifdevtable, index), nullptr);
}

// What the replication query answers for entry e.
struct Answer {
    int type = -1;
    uint32_t sender_pid = 0;
    int sender_rtsid = -1;
    Bytes info;
};
Answer query(Sock& s, const ifstate* e) {
    auto f = fixed_part<rts_ifsmsg>(RTS_MSG_IFSTRACE, RTM_OP_GET);
    f.seq_lo = static_cast<uint32_t>(e->ifs_h.ifs_seq);
    f.seq_hi = static_cast<uint32_t>(e->ifs_h.ifs_seq >> 32);
    EXPECT_EQ(rts_output(packet(message(f, {})), &s.so), 0);
    Bytes r = s.reply();
    if (r.size() < 52 || get32(r, 20) != f.seq_lo) return {};
    Answer a;
    a.type = r[17];
    a.sender_pid = get32(r, 44);
    a.sender_rtsid = r[42];
    size_t n = get16(r, 48);
    EXPECT_EQ(r.size(), 52 + ((n + 3) & ~size_t(3)));
    if (r.size() >= 52 + n) a.info.assign(r.begin() + 52, r.begin() + 52 + static_cast<long>(n));
    return a;
}

std::string log_line(const ifstate* e) {
    char buf[200] = {};
    const rts_ifstate_methods* m = rts_ifs_methods(ifs_type(e));
    if (m == nullptr || m->log == nullptr) return "(no log)";
    m->log(const_cast<ifstate*>(e), "T", buf, sizeof buf, 0);
    return buf;
}

void put_bytes(Bytes& b, size_t off, const void* p, size_t n) { memcpy(&b[off], p, n); }
void set16(Bytes& b, size_t off, uint16_t v) { memcpy(&b[off], &v, 2); }
void set32(Bytes& b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

// A device "fe9" in slot 3 with unit 7, its family and the address 10.9.0.1/24 (broadcast
// 10.9.0.255): each entry's info record and log line, from the live object and, once it is
// gone, from what the detach kept; a tracing client gets each record behind its message.
TEST_F(IfProcs, InterfaceEntriesAnswerTheQueryTraceAndLog) {
    Sock user(false, 1000), tracer(true, 62);
    ASSERT_EQ(rts_setasyncmode(&tracer.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_TRACE), 0);
    ASSERT_EQ(rts_setflags(&tracer.cb, ROUTE_F_SUPERUSER | 0xf), 0);
    (void)tracer.drain();
    rts_ifs_client* hold = nullptr;
    replication_hold(&hold);  // deleted entries stay queued for the query

    ifd d = {};
    strcpy(d.ifd_name, "fe9");
    d.ifd_attr[IFDA_PFE_SLOT] = 3;
    ASSERT_EQ(ifd_attach(&d), 0);
    auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_WAITOK | M_ZERO));
    l->ifl_unit = 7;
    ASSERT_EQ(ifl_attach(&d, l), 0);
    auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_WAITOK | M_ZERO));
    f->iff_af = AF;
    f->iff_mtu = 1500;
    f->iff_flags = 0x12345;
    f->iff_procs_ = &tf_procs;
    ASSERT_EQ(iff_attach(l, f), 0);
    const uint16_t fflags = static_cast<uint16_t>(f->iff_flags);  // as the primary check left them
    const uint8_t lk[4] = {10, 9, 0, 1}, dk[4] = {10, 9, 0, 0}, bk[4] = {10, 9, 0, 255};
    rt* routes[3] = {rt_alloc(32, lk, RTTYPE_USER, 0, 0, nullptr, nullptr),
                     rt_alloc(24, dk, RTTYPE_USER, 0, 0, nullptr, nullptr),
                     rt_alloc(32, bk, RTTYPE_USER, 0, 0, nullptr, nullptr)};
    rnh nhs[3] = {};
    for (int i = 0; i < 3; i++) nhs[i].rnh_rt = routes[i];
    ifa a = {};
    a.ifa_iff = f;
    a.ifa_group = &a;
    a.ifa_local = &nhs[0];
    a.ifa_dest = &nhs[1];
    a.ifa_broad = &nhs[2];
    a.ifa_flags = IFAF_DOWN;
    ifa_attached(&a);

    const uint16_t dev_index = d.ifd_index, ifl_index = l->ifl_index;
    struct Want {
        const char* what;
        ifstate* e;
        int type;
        Bytes live, gone;  // gone: the change flags are 0
        std::string log, gone_log;  // gone_log: when it differs
    };
    Bytes rd(72, 0), rl(76, 0), rf(16, 0), ra(60, 0);
    set32(rd, 0, 0x618e);
    set32(rd, 4, d.ifd_generation);
    set16(rd, 8, dev_index);
    memcpy(&rd[12], "fe9", 3);
    set32(rl, 0, 123);
    set32(rl, 4, l->ifl_generation);
    set16(rl, 8, ifl_index);
    set16(rl, 10, dev_index);
    set16(rl, 12, 7);
    memcpy(&rl[16], "fe9", 3);
    set32(rf, 0, f->iff_generation);
    set16(rf, 4, ifl_index);
    set16(rf, 6, dev_index);
    set16(rf, 8, 7);
    set16(rf, 10, fflags);
    set16(rf, 12, 0);
    rf[14] = AF;
    set32(ra, 0, a.ifa_generation);
    set16(ra, 4, ifl_index);
    set16(ra, 6, dev_index);
    set16(ra, 8, 7);
    set16(ra, 10, IFAF_DOWN);
    put_bytes(ra, 12, lk, 4);
    put_bytes(ra, 32, dk, 3);
    set16(ra, 52, 32);
    set16(ra, 54, 24);
    ra[56] = AF;
    auto gone = [](Bytes b) {
        set32(b, 0, 0);
        return b;
    };
    // The family's primary check takes its primary mark off before its detach.
    Bytes rf_gone = rf;
    set16(rf_gone, 10, fflags & ~IFFF_PRIMARY);
    const std::string n = std::to_string(dev_index), u = std::to_string(ifl_index);
    auto fline = [&](unsigned flags) {
        char hex[8];
        snprintf(hex, sizeof hex, "%x", flags);
        return "T  IFF: idx " + u + " devidx " + n + " sub 7 af 2 mtu 1500 flags 0x" + hex + "\n";
    };
    std::vector<Want> wants = {
        {"device", d.ifd_ifstate.ifs_entry, IFS_KIND_IFD, rd, gone(rd), "T  IFD: idx " + n + " name fe9 slot 3\n"},
        {"unit", l->ifl_ifstate.ifs_entry, IFS_KIND_IFL, rl, gone(rl),
         "T  IFL: idx " + u + " devindex " + n + " subunit 7 name fe9\n"},
        {"family", f->iff_ifstate.ifs_entry, IFS_KIND_IFF, rf, rf_gone, fline(fflags),
         fline(fflags & ~IFFF_PRIMARY)},
        {"address", a.ifa_ifstate.ifs_entry, IFS_KIND_IFA, ra, ra,
         "T  IFA: " + u + " dev " + n + " su 7 af 2 flg 0x4 L: a090001/32 D: a090000/24 B: a0900ff/32\n"},
    };
    std::vector<Bytes> traced = tracer.drain();
    ASSERT_EQ(traced.size(), 2 * wants.size());
    for (size_t i = 0; i < wants.size(); i++) {
        const Want& w = wants[i];
        ASSERT_NE(w.e, nullptr) << w.what;
        Answer q = query(user, w.e);
        EXPECT_EQ(q.type, w.type) << w.what;
        EXPECT_EQ(q.info, w.live) << w.what;
        EXPECT_EQ(log_line(w.e), w.log);
        const Bytes& t = traced[2 * i + 1];
        ASSERT_GE(t.size(), 52u) << w.what;
        EXPECT_EQ(t[3], RTS_MSG_IFSTRACE) << w.what;
        EXPECT_EQ(t[17], w.type) << w.what;
        EXPECT_EQ(Bytes(t.begin() + 52, t.end()), w.live) << w.what << ": the records are whole words";
    }

    // A key longer than 160 bits cannot be kept for the delete.
    const uint8_t long_key[21] = {10, 9};
    rt* longer = rt_alloc(168, long_key, RTTYPE_USER, 0, 0, nullptr, nullptr);
    nhs[0].rnh_rt = longer;
    EXPECT_PANIC(ifa_detaching(&a), "ifa_attached: local plen too long (168)\n");
    nhs[0].rnh_rt = routes[0];
    rt_free(longer);

    ifa_detaching(&a);
    iff_detach(f);
    ifl_detach(l);
    ifd_detach(&d);
    for (rt* r : routes) rt_free(r);
    free(f, M_IFFAMILY);
    free(l, M_IFLOGICAL);
    for (const Want& w : wants) {
        Answer q = query(user, w.e);
        EXPECT_EQ(q.type, w.type) << w.what;
        EXPECT_EQ(q.info, w.gone) << w.what << " gone";
        EXPECT_EQ(log_line(w.e), w.gone_log.empty() ? w.log : w.gone_log) << "gone";
    }
    rts_ifstate_client_close(hold);
}

// A client's replay tells a device as newly attached (with its info when its second flag
// word asks for it) and a unit likewise, stamped with the replaying sender.
TEST_F(IfProcs, ReplayResetsTheChangeFlagsOfDevicesAndUnits) {
    Sock daemon(true, 60), user(false, 1000), first(true, 63), second(true, 64);
    add_dev(daemon, "tst6");
    ifd* with_info = made.back();
    add_dev(daemon, "tst7");
    ifd* plain = made.back();
    with_info->ifd_state |= 0x4000;
    ASSERT_EQ(rts_setasyncmode(&first.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    ASSERT_EQ(rts_setflags(&first.cb, ROUTE_F_SUPERUSER | 0xf), 0);
    (void)first.drain();
    with_info->ifd_ifstate.ifs_entry->ifs_h.ifs_sender_pid = 77;
    // Changes delivered to the only client leave nothing owed.
    ifd_change(plain, 0x40);
    ifl_change(units[0], 0x4);
    EXPECT_FALSE(first.drain().empty());
    auto chg = [&](const ifstate* e) {
        Answer q = query(user, e);
        return q.info.size() >= 4 ? get32(q.info, 0) : 0xdeadu;
    };
    EXPECT_EQ(chg(plain->ifd_ifstate.ifs_entry), 0u);
    EXPECT_EQ(chg(units[0]->ifl_ifstate.ifs_entry), 0u);

    ASSERT_EQ(rts_setasyncmode(&second.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    ASSERT_EQ(rts_setflags(&second.cb, ROUTE_F_SUPERUSER | 0xf), 0);
    EXPECT_EQ(chg(plain->ifd_ifstate.ifs_entry), 0x618eu);
    EXPECT_EQ(chg(with_info->ifd_ifstate.ifs_entry), 0x618fu);
    EXPECT_EQ(chg(units[0]->ifl_ifstate.ifs_entry), 123u);
    Answer q = query(user, with_info->ifd_ifstate.ifs_entry);
    EXPECT_EQ(q.sender_pid, 0u) << "stamped by the replay, which serves no request";
    EXPECT_EQ(q.sender_rtsid, 1);
    int seen = 0;
    for (const Bytes& m : second.drain()) {
        if (m[3] != RTS_MSG_IFD || m[14] != RTM_OP_ADD) continue;
        if (get16(m, 24) == with_info->ifd_index) {
            seen++;
            EXPECT_NE(get16(m, 68), 0) << "its info";
        }
        if (get16(m, 24) == plain->ifd_index) {
            seen++;
            EXPECT_EQ(get16(m, 68), 0);
        }
    }
    EXPECT_EQ(seen, 2);
}

// Changes only the forwarding-state consumers want reach no routing socket; every other
// change does. Each case changes one object of a device "tst8" whose add was read.
TEST_F(IfProcs, ChangesForOtherClientTypesReachNoRoutingSocket) {
    Sock daemon(true, 60), client(true, 65);
    add_dev(daemon, "tst8");
    ifd* d = made.back();
    ASSERT_EQ(rts_setasyncmode(&client.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    ASSERT_EQ(rts_setflags(&client.cb, ROUTE_F_SUPERUSER | 0xf), 0);
    ifa a = {};
    a.ifa_iff = fams[0];
    a.ifa_group = &a;
    ifa_attached(&a);
    (void)client.drain();
    const if_info drvinfo = {};
    if_dev_msg with_info = {};
    with_info.dm_drvinfo = &drvinfo;
    constexpr uint32_t ANY = ~0u;
    struct Case {
        const char* what;
        std::function<void()> change;
        int type;          // the message the client reads, or 0 for none
        uint32_t dev_chg;  // the device's change flags after it (withheld kinds 1 and 17 stay for the next message)
    } cases[] = {
        {"device kind 16", [&] { rts_ifd_ifstate_change(d, 16, 0); }, 0, 0x618e},
        {"device kind 1", [&] { rts_ifd_ifstate_change(d, 1, 0); }, 0, 0x618f},
        {"device kind 17", [&] { rts_ifd_ifstate_change(d, 17, 0); }, 0, 0x619f},
        {"device change carrying driver information",
         [&] {
             ifd* out = nullptr;
             EXPECT_EQ(ifd_request(RTM_OP_CHANGE, {d->ifd_index, 0, nullptr, 0, 0}, &with_info, &out), 0);
         },
         0, 0x619f},
        {"device kind 0x40", [&] { rts_ifd_ifstate_change(d, 0x40, 0); }, RTS_MSG_IFD, 0},
        {"unit kind 128", [&] { rts_ifl_ifstate_change(units[0], 128); }, 0, ANY},
        {"unit kind 4", [&] { rts_ifl_ifstate_change(units[0], 4); }, RTS_MSG_IFL, ANY},
        {"address bit 0", [&] { rts_ifa_ifstate_change(&a, 1); }, 0, ANY},
        {"address bit 1", [&] { rts_ifa_ifstate_change(&a, 2); }, RTS_MSG_IFA, ANY},
        {"address bits 0 and 1", [&] { rts_ifa_ifstate_change(&a, 3); }, RTS_MSG_IFA, ANY},
    };
    Sock user(false, 1000);
    for (const Case& c : cases) {
        c.change();
        std::vector<Bytes> got = client.drain();
        if (c.dev_chg != ANY) {
            Answer q = query(user, d->ifd_ifstate.ifs_entry);
            ASSERT_GE(q.info.size(), 4u) << c.what;
            EXPECT_EQ(get32(q.info, 0), c.dev_chg) << c.what;
        }
        if (c.type == 0) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0][3], c.type) << c.what;
        EXPECT_EQ(got[0][14], RTM_OP_CHANGE) << c.what;
    }
    ifa_detaching(&a);
    (void)client.drain();
}

// A device's alarm change reaches only the sockets that want alarms, as an alarm message of
// its own (the alarms now and, since every alarm change starts afresh, the same as changed),
// and leaves the device message's change kinds alone. Pending beside a device change, both
// messages go, device first, or neither: a retry never repeats the first.
TEST_F(IfProcs, AlarmChangesReachAlarmClientsAsAlarmMessages) {
    Sock daemon(true, 60), alarms(true, 65), plain(true, 66), user(false, 1000);
    add_dev(daemon, "tst9");
    ifd* d = made.back();
    for (Sock* s : {&alarms, &plain})
        ASSERT_EQ(rts_setasyncmode(&s->cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    ASSERT_EQ(rts_setflags(&alarms.cb, ROUTE_F_SUPERUSER | 0x1 | 1u << 12), 0);
    ASSERT_EQ(rts_setflags(&plain.cb, ROUTE_F_SUPERUSER | 0xf), 0);
    auto change_flags = [&] {
        Answer q = query(user, d->ifd_ifstate.ifs_entry);
        return q.info.size() >= 4 ? get32(q.info, 0) : ~0u;
    };
    // The add, then a device change, read by both: no change kind is left for the device message.
    for (int i = 0; i < 2; i++) {
        if (i == 1) rts_ifd_ifstate_change(d, 0x40);
        (void)alarms.drain();
        (void)plain.drain();
    }
    ASSERT_EQ(change_flags(), 0u);
    auto expect_alarm = [&](const Bytes& m, uint16_t kind, uint32_t word, const char* what) {
        ASSERT_EQ(m.size(), size_t(rts_ifdalmlen(d))) << what;
        EXPECT_EQ(m[3], RTS_MSG_IFDALARM) << what;
        EXPECT_EQ(m[14], RTM_OP_CHANGE) << what;
        EXPECT_EQ(get16(m, 18), d->ifd_index) << what;
        EXPECT_EQ(get16(m, 20), kind) << what;
        EXPECT_EQ(get32(m, 24), word) << what;
        EXPECT_EQ(get32(m, 28), word) << what;
    };

    ifdalarm_change(d, 0x3, 0x3, 1);
    ifdalarm_change(d, 0x5, 0x6, 2);
    std::vector<Bytes> got = alarms.drain();
    ASSERT_EQ(got.size(), 1u) << "two changes before a read: the last";
    expect_alarm(got[0], 2, 0x5, "alarm alone");
    EXPECT_TRUE(plain.drain().empty()) << "no alarm group: nothing";
    EXPECT_EQ(change_flags(), 0u);

    ifdalarm_change(d, 0x1, 0x4, 3);
    rts_ifd_ifstate_change(d, 0x40);
    got = plain.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][3], RTS_MSG_IFD);
    const size_t device_len = got[0].size();
    got = alarms.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][3], RTS_MSG_IFD);
    expect_alarm(got[1], 3, 0x1, "after the device message");

    ifdalarm_change(d, 0x8, 0x9, 4);
    rts_ifd_ifstate_change(d, 0x40);
    alarms.so.so_rcv.sb_hiwat = static_cast<uint32_t>(device_len) + 8;
    EXPECT_TRUE(alarms.drain().empty()) << "room for the device message alone";
    alarms.so.so_rcv.sb_hiwat = 65536;
    got = alarms.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][3], RTS_MSG_IFD);
    expect_alarm(got[1], 4, 0x8, "once there is room");
    (void)plain.drain();
}

// A family follows the table it routes in: replayed after a change of the table, which puts
// the table behind the family in the queue, the table still reaches the client first.
TEST_F(IfProcs, FamilyFollowsItsTable) {
    rtb* t = table_add("famtable");
    ASSERT_NE(t, nullptr);
    auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_WAITOK | M_ZERO));
    l->ifl_unit = 9;
    ASSERT_EQ(ifl_attach(&dev, l), 0);
    auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_WAITOK | M_ZERO));
    f->iff_af = AF;
    f->iff_rtbid = static_cast<uint16_t>(t->rtb_id);
    f->iff_procs_ = &tf_procs;
    ASSERT_EQ(iff_attach(l, f), 0);
    rts_rtb_ifstate_change(t);
    ASSERT_LT(f->iff_ifstate.ifs_entry->ifs_h.ifs_seq, t->rtb_ifstate->ifs_h.ifs_seq);
    Sock c(true, 65);
    ASSERT_EQ(rts_setasyncmode(&c.cb, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
    ASSERT_EQ(rts_setflags(&c.cb, ROUTE_F_SUPERUSER | 0xf | 1u << 13), 0);
    int at = 0, table_at = -1, family_at = -1;
    for (const Bytes& m : c.drain()) {
        if (m[3] == RTS_MSG_RTB && get16(m, 24) == t->rtb_id) table_at = at;
        if (m[3] == RTS_MSG_IFF && get16(m, 26) == l->ifl_index && m[52] == AF) family_at = at;
        at++;
    }
    EXPECT_GE(table_at, 0);
    EXPECT_GT(family_at, table_at);
    iff_detach(f);
    ifl_detach(l);
    free(f, M_IFFAMILY);
    free(l, M_IFLOGICAL);
    EXPECT_EQ(test_table_delete(t), 0);
}

// An address request with a tunnel key and an info area: the family's procedure gets the
// four keys by their bit lengths, and the info is found after the tunnel key; a get answers
// with the address the procedure found.
ifa_fields seen_fields;
uint8_t seen_local0, seen_tunnel4;  // read while the request still exists
ifa found{};
int cap_ifarequest(iff* f, int, void* fields) {
    auto* q = static_cast<ifa_fields*>(fields);
    seen_fields = *q;
    seen_local0 = q->af_key[IFA_KEY_LOCAL].key != nullptr ? q->af_key[IFA_KEY_LOCAL].key[0] : 0;
    seen_tunnel4 = q->af_key[IFA_KEY_TUNNEL].key != nullptr ? q->af_key[IFA_KEY_TUNNEL].key[4] : 0;
    found.ifa_iff = f;
    found.ifa_plen = 17;
    q->af_out = &found;
    return 0;
}

TEST_F(IfProcs, AddressRequestPartsReachTheFamily) {
    Sock s(true);
    iff_procs procs = tf_procs;
    procs.ifarequest = cap_ifarequest;
    const iff_procs* saved = fams[3]->iff_procs_;
    fams[3]->iff_procs_ = &procs;
    rts_ifamsg a = fixed_part<rts_ifamsg>(RTS_MSG_IFA, RTM_OP_GET);
    a.index = units[3]->ifl_index;
    a.af = AF;
    a.localbits = 32;
    a.tunbits = 40;  // two words
    a.infolen = 8;
    a.infotype = 1;
    a.plen = 24;
    Bytes tail = {10, 0, 0, 1};                      // local
    Bytes tun = {1, 2, 3, 4, 5, 0, 0, 0};            // tunnel
    Bytes info = {105, 0, 8, 0, 0xee, 0xee, 0xee, 0xee};
    tail.insert(tail.end(), tun.begin(), tun.end());
    tail.insert(tail.end(), info.begin(), info.end());
    ASSERT_EQ(send(s, message(a, tail)), 0);
    Bytes rep = s.reply();
    fams[3]->iff_procs_ = saved;
    ASSERT_EQ(rep.size(), 56u + 4);  // the found address, its device's name and no keys
    EXPECT_EQ(get16(rep, 30), 17);
    EXPECT_EQ(seen_fields.af_plen, 24);
    EXPECT_EQ(seen_fields.af_key[IFA_KEY_DEST].key, nullptr);
    EXPECT_EQ(seen_local0, 10);
    EXPECT_EQ(seen_fields.af_key[IFA_KEY_TUNNEL].bits, 40u);
    EXPECT_EQ(seen_tunnel4, 5);
    EXPECT_EQ(seen_fields.af_infolen, 8);
}

}  // namespace
}  // namespace rk::rtt
