// Frame input: the version read from the whole nibble, the payload trimmed to its length,
// frames for other nodes dropped, control echo requests answered through the neighbour's
// wire, and frames to the node itself through the local queue and software interrupt 1.
#include "tnp_host.h"

#include <deque>
#include <set>

#include "ipc/mbuf/mbuf.h"
#include "kern/errno.h"
#include "nettnp/tnp_ether.h"
#include "nettnp/tnp_output.h"

namespace rk {
namespace {

using namespace tnpt;

constexpr uint32_t kNode = 16, kPeer = 17;

std::deque<mbuf*> wire;
std::deque<const ifl*> wire_units;  // the interface each frame of wire went out of
int tap(tnp_neighbor* nb, mbuf* m) {
    wire.push_back(m);
    wire_units.push_back(nb->tn_ifl);
    return 0;
}

class TnpInput : public ::testing::Test {
public:
    void SetUp() override {
        pools();
        reset_table();
        tnpstat = {};
        tnp_local_addr = kNode;
        tnp_ether_output_tap = tap;
        tnp_nbr_rec self = {1500, 0, kNode}, bcast = {1500, 0, TNP_BROADCAST};
        ASSERT_NE(tnp_neighbor_add(&self, 0, kIfMac, kIfMac, 0, &l, true), nullptr);
        ASSERT_NE(tnp_neighbor_add(&bcast, 0, kPeerMac, kIfMac, 0, &l, true), nullptr);
        ASSERT_NE(learn(kPeer, &l, 100), nullptr);
    }
    void TearDown() override {
        for (mbuf* m : wire) m_freem(m);
        wire.clear();
        wire_units.clear();
        tnp_ether_output_tap = nullptr;
        reset_table();
    }
    ifl l{};
};

// An echo request {0, 1 (code), 6 bytes the reply keeps}.
Bytes echo_request() { return {0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef}; }

TEST_F(TnpInput, EchoRequestsByHeader) {
    struct Case {
        const char* what;
        uint8_t vt;       // byte 0 as sent
        uint32_t dst;
        int extra;        // bytes past the payload length
        int lenfix;       // added to the payload length field
        bool answered;
        uint64_t unknown; // frames of an unknown version counted
    } cases[] = {
        {"version 2 to the node", 0x22, kNode, 0, 0, true, 0},
        {"version 1 to the node", 0x12, kNode, 0, 0, true, 0},
        {"version 2 broadcast", 0x22, TNP_BROADCAST, 0, 0, true, 0},
        {"trailing bytes trimmed", 0x22, kNode, 10, 0, true, 0},
        {"another node's frame", 0x22, 18, 0, 0, false, 0},
        {"high nibble 6 is no version 2", 0x62, kNode, 0, 0, false, 1},
        {"high nibble 3", 0x32, kNode, 0, 0, false, 1},
        {"high nibble 0", 0x02, kNode, 0, 0, false, 1},
        {"payload length beyond the frame", 0x22, kNode, 0, 12, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tnpstat = {};
        uint8_t version = (c.vt >> 4) == 1 ? TNP_VERSION_1 : TNP_VERSION_2;
        Bytes req = echo_request();
        Bytes hdr = header(version, TNP_TYPE_CONTROL, uint16_t(req.size() + c.lenfix), 7, c.dst, kPeer);
        hdr[0] = c.vt;
        req.resize(req.size() + c.extra, 0x55);
        tnp_input(frame(hdr, req), nullptr);
        EXPECT_EQ(tnpstat.tnps_version[0], c.unknown);
        ASSERT_EQ(wire.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        Bytes got = bytes(wire.front());
        tnp_hdr_info h;
        ASSERT_EQ(tnp_hdr_parse(got.data(), int(got.size()), &h), 0);
        EXPECT_EQ(h.type, TNP_TYPE_CONTROL);
        EXPECT_EQ(h.dst, kPeer);
        EXPECT_EQ(h.src, kNode);
        Bytes want = echo_request();
        want[3] = 2;
        EXPECT_EQ(Bytes(got.begin() + h.hdrlen, got.end()), want);
        m_freem(wire.front());
        wire.clear();
    }
}

// A frame to the node's own address never reaches a wire: it waits on the local queue and
// software interrupt 1 gives it to input, whose answer goes round the same way.
TEST_F(TnpInput, FramesToSelfGoThroughTheLocalQueue) {
    mbuf* m = chain(echo_request());
    ASSERT_EQ(tnp_output(m, kNode, TNP_TYPE_CONTROL, nullptr, nullptr), 0);
    tnpintr();
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(tnplocalq.ifq_len, 0);
    EXPECT_EQ(tnpstat.tnps_ipackets, 2u) << "the request and its reply came in";
}

// A destination of 255 is the version-1 broadcast, sent with the 8-byte header.
TEST_F(TnpInput, VersionOneBroadcast) {
    ASSERT_EQ(tnp_output(chain(echo_request()), TNP_BROADCAST_V1, TNP_TYPE_CONTROL, &l, nullptr), 0);
    ASSERT_EQ(wire.size(), 1u);
    Bytes got = bytes(wire.front());
    EXPECT_EQ(got[0], 0x12);
    EXPECT_EQ(got[6], 255);
    EXPECT_EQ(got.size(), 8u + 8u);
}

// A broadcast for no interface in particular leaves by every interface with a broadcast entry;
// asked for one interface, by that one only.
TEST_F(TnpInput, BroadcastWithoutInterfaceGoesOutOfEveryOne) {
    ifl l2{}, l3{};
    tnp_nbr_rec bcast = {1500, 0, TNP_BROADCAST};
    ASSERT_NE(tnp_neighbor_add(&bcast, 0, kPeerMac, kIfMac, 0, &l2, true), nullptr);
    ASSERT_NE(tnp_neighbor_add(&bcast, 0, kPeerMac, kIfMac, 0, &l3, true), nullptr);
    int base = host::mbufs_in_use();
    for (uint32_t dst : {TNP_BROADCAST, uint32_t(TNP_BROADCAST_V1)}) {
        SCOPED_TRACE(dst);
        ASSERT_EQ(tnp_output(chain(echo_request()), dst, TNP_TYPE_CONTROL, nullptr, nullptr), 0);
        ASSERT_EQ(wire.size(), 3u);
        std::set<const ifl*> units(wire_units.begin(), wire_units.end());
        EXPECT_EQ(units, (std::set<const ifl*>{&l, &l2, &l3}));
        for (mbuf* m : wire) {
            Bytes got = bytes(m);
            EXPECT_EQ(got[0] >> 4, dst == TNP_BROADCAST ? TNP_VERSION_2 : TNP_VERSION_1);
            EXPECT_EQ(Bytes(got.end() - 8, got.end()), echo_request());
            m_freem(m);
        }
        wire.clear();
        wire_units.clear();
    }
    ASSERT_EQ(tnp_output(chain(echo_request()), TNP_BROADCAST, TNP_TYPE_CONTROL, &l2, nullptr), 0);
    ASSERT_EQ(wire_units.size(), 1u);
    EXPECT_EQ(wire_units.front(), &l2);
    m_freem(wire.front());
    wire.clear();
    wire_units.clear();
    EXPECT_EQ(host::mbufs_in_use(), base);
    for (tnp_neighbor& nb : tnp_neighbor_table)  // the units go with this test
        if (nb.tn_addr != 0 && (nb.tn_ifl == &l2 || nb.tn_ifl == &l3)) tnp_neighbor_delete(&nb);
}

// Only frame types 1 to 5 may be sent; the packet goes in every case.
TEST_F(TnpInput, TypesOutsideOneToFiveAreRefused) {
    int base = host::mbufs_in_use();
    for (uint8_t type : {0, 6, 15, 255})
        EXPECT_EQ(tnp_output(chain(echo_request()), kPeer, type, nullptr, nullptr), EPROTONOSUPPORT) << int(type);
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(host::mbufs_in_use(), base);
}

}  // namespace
}  // namespace rk
