// Cross-connects of ATM, frame-relay and PPP units over model devices: the family record of
// each kind (family number, MTU, flags), frames switched through the label family's 16-bit
// routes, the next hop's reuse and replacement, the PPP device's single unit with its
// "CCC-Down" signalling (exact control frames) and the keepalive reset a driver calls.
#include <map>
#include <memory>

#include "rt_fixture.h"
#include "kern/time/timetc.h"
#include "net/if/if_ether.h"
#include "net/if/if_request.h"
#include "net/if/if_vc.h"
#include "net/if/if_xconnect.h"
#include "net/if/if_xconnect_enc.h"

namespace rk {
namespace {

using namespace rtt;
using bytes = std::vector<uint8_t>;

std::map<ifd*, std::vector<bytes>> sent;
std::map<ifd*, std::vector<uint16_t>> sent_nh;
int devout(ifd* d, mbuf* m) {
    bytes b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, reinterpret_cast<caddr_t>(b.data()));
    sent[d].push_back(b);
    if (m->m_flags & M_PRIO) sent_nh[d].push_back(m->m_pkthdr.nh_index);
    m_freem(m);
    return 0;
}

mbuf* frame(const bytes& b) {
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    memcpy(mtod<char*>(m), b.data(), b.size());
    m->m_len = m->m_pkthdr.len = static_cast<int32_t>(b.size());
    return m;
}

// A model device of a circuit or serial medium: its MTU, framing byte and output.
struct Dev {
    ifd d{};
    Dev(const char* name, uint32_t mtu, uint8_t framing = 0) {
        strlcpy(d.ifd_name, name, sizeof d.ifd_name);
        memcpy(d.ifd_attr + IFDA_MTU, &mtu, sizeof mtu);
        d.ifd_attr[IFDA_FRAMING] = framing;
        d.ifd_procs_.devoutput = devout;
        EXPECT_EQ(ifd_attach(&d), 0);
    }
    ~Dev() { ifd_detach(&d); }
};

class XcEnc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world();
        if (rt_table_lookup(AF_MPLS, 0) == nullptr) {
            rt_table_register(AF_MPLS, tf_table_op);
            rt_table_req q = table_add_req(AF_MPLS, "mpls", 0, 1);
            rtb* t = nullptr;
            ASSERT_EQ(rt_table_request(q, &t), 0);
        }
    }
    void SetUp() override {
        sent.clear();
        sent_nh.clear();
        host::console_take();
        mbufs_ = host::mbufs_in_use();
    }
    void TearDown() override {
        for (rt* r : routes_) rt_delete(rt_table_lookup(AF_MPLS, 0), r);
        for (auto& [l, f] : fams_) EXPECT_EQ(config_of(f)(l, f, RTM_OP_DELETE, nullptr, nullptr, nullptr), 0);
        for (auto& lf : labels_) {
            iff_detach(lf.second);
            free(lf.second, M_IFFAMILY);
        }
        for (ifl* l : units_) {
            ifl_detach(l);
            free(l, M_IFLOGICAL);
        }
        devs_.clear();
        EXPECT_EQ(host::mbufs_in_use(), mbufs_);
    }
    static xc_iffconfig_fn* config_of(const iff* f) {
        if (f->iff_procs_ == &ccc_atm_procs) return ccc_atm_iffconfig;
        if (f->iff_procs_ == &ccc_fr_procs) return ccc_fr_iffconfig;
        return ccc_ppp_iffconfig;
    }
    Dev& dev(const char* name, uint32_t mtu, uint8_t framing = 0) {
        devs_.push_back(std::make_unique<Dev>(name, mtu, framing));
        return *devs_.back();
    }
    ifl* unit(Dev& x, uint16_t no, uint8_t encaps, uint32_t mtu, uint8_t kind = 0) {
        auto* l = static_cast<ifl*>(malloc(sizeof(ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
        l->ifl_unit = no;
        memcpy(l->ifl_link + IFL_LINK_MTU, &mtu, sizeof mtu);
        l->ifl_link[IFL_LINK_KIND] = kind;
        l->ifl_link[IFL_LINK_ENCAPS] = encaps;
        EXPECT_EQ(ifl_attach(&x.d, l), 0);
        units_.push_back(l);
        return l;
    }
    iff* family(xc_iffconfig_fn* cfg, ifl* l, uint32_t flags = 0) {
        if_fam_msg m = {};
        m.fm_flags = flags;
        iff* f = nullptr;
        EXPECT_EQ(cfg(l, nullptr, RTM_OP_ADD, &m, &f, nullptr), 0);
        if (f != nullptr) fams_.push_back({l, f});
        return f;
    }
    void label_family(ifl* l) {
        auto* f = static_cast<iff*>(malloc(sizeof(iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
        f->iff_af = AF_MPLS;
        f->iff_rtbid = 0;
        ASSERT_EQ(iff_attach(l, f), 0);
        labels_.push_back({l, f});
    }
    rt* route(u_int index, rnh* nh) {
        u_int k16 = index << 2;
        const uint8_t k[2] = {uint8_t(k16 >> 8), uint8_t(k16)};
        rt* r = rt_add(rt_table_lookup(AF_MPLS, 0), 16, k, 0, RTTYPE_USER, 0, 0, nh, nullptr);
        if (r != nullptr) routes_.push_back(r);
        return r;
    }
    static int nhreq(iff* f, rnh** nh, const uint8_t* rewrite = nullptr, int type = RNH_UNICAST, uint32_t kind = 0) {
        return f->iff_procs_->nhrequest(nullptr, f, type, 0, nullptr, 0, 0, kind, nullptr, rewrite, nh);
    }
    void forget(iff* f) {
        for (auto it = fams_.begin(); it != fams_.end(); ++it)
            if (it->second == f) {
                fams_.erase(it);
                return;
            }
    }

    int mbufs_ = 0;
    std::vector<std::unique_ptr<Dev>> devs_;
    std::vector<ifl*> units_;
    std::vector<std::pair<ifl*, iff*>> fams_;
    std::vector<std::pair<ifl*, iff*>> labels_;
    std::vector<rt*> routes_;
};

TEST_F(XcEnc, FamilyNumberAndMtuOfEachKind) {
    Dev& atm = dev("at-0", 4470);
    Dev& ser = dev("so-0", 4474);
    struct Case {
        const char* what;
        Dev* dev;
        uint8_t encaps, kind;
        xc_iffconfig_fn* cfg;
        int af;
        uint32_t mtu;
    };
    const Case cases[] = {
        {"ATM circuit", &atm, 30, 0, ccc_atm_iffconfig, AF_CCC, 1500},
        {"ATM translational #", &atm, '#', 0, ccc_atm_iffconfig, AF_TCC, 1500},
        {"ATM translational +", &atm, '+', 0, ccc_atm_iffconfig, AF_TCC, 1500},
        {"frame relay", &ser, 33, 0, ccc_fr_iffconfig, AF_CCC, 1500},
        {"frame relay translational", &ser, '$', 0, ccc_fr_iffconfig, AF_TCC, 1500},
        {"PPP: the device's MTU", &ser, XC_ENC_PPP, 0, ccc_ppp_iffconfig, AF_CCC, 4474},
        {"PPP translational: 4 less", &ser, XC_ENC_PPP, XC_LINK_KIND_PPP_TCC, ccc_ppp_iffconfig, AF_TCC, 4470},
    };
    uint16_t no = 1;
    for (const Case& c : cases) {
        ifl* l = unit(*c.dev, no++, c.encaps, 1500, c.kind);
        iff* f = family(c.cfg, l, 0xffffffff);
        ASSERT_NE(f, nullptr) << c.what;
        EXPECT_EQ(f->iff_af, c.af) << c.what;
        EXPECT_EQ(f->iff_mtu, c.mtu) << c.what;
        // Only PPP records take the daemon's flags, masked (the attach adds its own bits).
        EXPECT_EQ(f->iff_flags & XC_FLAGS_SETTABLE, c.cfg == ccc_ppp_iffconfig ? XC_FLAGS_SETTABLE : 0u) << c.what;
        rnh* nh = nullptr;
        ASSERT_EQ(nhreq(f, &nh), 0) << c.what;
        EXPECT_EQ(f->iff_procs_->getrewrite(nh, nullptr), 0);
        EXPECT_EQ(nhreq(f, &nh, nullptr, RNH_UNICAST, 1), EINVAL) << c.what << ": a kind";
        EXPECT_EQ(nh, nullptr);
        EXPECT_EQ(nhreq(f, &nh, nullptr, 3), EINVAL) << c.what << ": another type";
    }
    if_fam_msg m = {};
    EXPECT_EQ(ccc_fr_iffconfig(units_[0], fams_[0].second, 6, &m, nullptr, nullptr), EOPNOTSUPP);
    iff* f = nullptr;
    EXPECT_EQ(ccc_atm_iffconfig(units_[0], nullptr, RTM_OP_ADD, nullptr, &f, nullptr), EINVAL) << "no message";
}

TEST_F(XcEnc, FramesAreSwitchedByTheInputUnitsRoute) {
    Dev& atm = dev("at-1", 4470);
    Dev& fr = dev("so-1", 4470);
    Dev& out = dev("so-2", 4470);
    ifl* a = unit(atm, 5, 30, 1500);
    ifl* r = unit(fr, 1, 33, 1500);
    ifl* o = unit(out, 0, XC_ENC_PPP, 1500);
    label_family(a);
    label_family(r);
    iff* of = family(ccc_ppp_iffconfig, o);
    rnh* nh = nullptr;
    ASSERT_EQ(nhreq(of, &nh), 0);
    rnh* again = nullptr;
    ASSERT_EQ(nhreq(of, &again), 0);
    EXPECT_EQ(again, nh) << "the same next hop for the same request";
    ASSERT_NE(route(a->ifl_index, nh), nullptr);
    ASSERT_NE(route(r->ifl_index, nh), nullptr);

    const bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ccc_atm_input(a, frame(payload)), 0);
    EXPECT_EQ(ccc_fr_input(r, frame(payload)), 0);
    ifl* lone = unit(atm, 6, 30, 1500);
    label_family(lone);
    EXPECT_EQ(ccc_atm_input(lone, frame(payload)), 0) << "no route: dropped";
    ASSERT_EQ(sent[&out.d].size(), 2u);
    EXPECT_EQ(sent[&out.d][0], payload);

    // A rewrite descriptor asks for the tag output, which drops the label in front.
    uint8_t rw[RNH_REWRITE_LEN] = {9};
    rnh* tagged = nullptr;
    ASSERT_EQ(nhreq(of, &tagged, rw), 0);
    EXPECT_EQ(tagged->rnh_output, ccc_ppp_tag_output);
    EXPECT_EQ(tagged->rnh_output(tagged, frame({0xaa, 0xbb, 0xcc, 0xdd, 7}), 0), 0);
    EXPECT_EQ(sent[&out.d].back(), (bytes{7}));
    EXPECT_EQ(tagged->rnh_output(tagged, frame({1, 2}), 0), EINVAL) << "shorter than a label";
    out.d.ifd_state |= IFDS_LINKDOWN;
    EXPECT_EQ(tagged->rnh_output(tagged, frame(payload), 0), ENETDOWN);
    out.d.ifd_state = 0;
    EXPECT_EQ(sent[&out.d].size(), 3u);
}

TEST_F(XcEnc, AtmNextHopIsRecordedOnTheFirstCircuit) {
    Dev& atm = dev("at-2", 4470);
    ifl* l = unit(atm, 1, 30, 1500);
    iff* f = family(ccc_atm_iffconfig, l);
    rnh* nh = nullptr;
    ASSERT_EQ(nhreq(f, &nh), 0);
    EXPECT_NE(host::console_take().find("ccc_atm_nhrequest:(at-2) ADD vn->vn_nh vpcinode not found"),
              std::string::npos);
    ifvc vc = {};
    ifvc_add(l, &vc, 32);
    uint8_t rw[RNH_REWRITE_LEN] = {1};
    ASSERT_EQ(nhreq(f, &nh, rw), 0);
    EXPECT_EQ(vc.ifvc_nh, nh);
    ASSERT_EQ(ccc_atm_iffconfig(l, f, RTM_OP_DELETE, nullptr, nullptr, nullptr), 0);
    forget(f);
    EXPECT_EQ(vc.ifvc_nh, nullptr) << "the circuit forgets a next hop that went";
    ifvc_remove(&vc);
}

class PppUnit : public XcEnc {
protected:
    static if_unit_msg unit_msg(uint16_t flags = 0, uint16_t unitno = 0) {
        if_unit_msg m = {};
        m.um_unit = unitno;
        m.um_flags = flags;
        return m;
    }
    // Unit-change message carrying a cross-connect status.
    struct Status {
        alignas(4) uint8_t buf[16] = {};
        if_unit_msg m = {};
        explicit Status(uint16_t value) {
            auto* ci = reinterpret_cast<if_info*>(buf);
            ci->ifi_kind = IFINFO_TLVS;
            ci->ifi_len = 8;
            uint16_t head[2] = {IFI_TLV_CCC, 8};
            memcpy(ci->ifi_tlvs, head, 4);
            uint8_t ent[4] = {1, 0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
            memcpy(ci->ifi_tlvs + 4, ent, 4);
            m.um_info = ci;
        }
    };
    ifl* ppp_unit(Dev& x, uint16_t flags = 0) {
        if_unit_msg m = unit_msg(flags);
        ifl* l = nullptr;
        EXPECT_EQ(ccc_ppp_iflconfig(&x.d, nullptr, RTM_OP_ADD, &m, &l), 0);
        if (l != nullptr) units_.push_back(l);
        return l;
    }
};

TEST_F(PppUnit, OneUnitPerDevice) {
    Dev& ppp = dev("so-3", 4474, XC_FRAMING_PPP);
    Dev& hdlc = dev("so-4", 4474, 0);
    ifl* l = ppp_unit(ppp, 0xffff);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ifl_unit, 0);
    EXPECT_EQ(ifl_encaps(l), XC_ENC_PPP);
    EXPECT_EQ(l->ifl_link[IFL_LINK_KIND], XC_LINK_KIND_PPP);
    EXPECT_EQ(l->ifl_flags, XC_PPP_UNIT_FLAGS | XC_PPP_UNIT_ALWAYS);
    uint32_t mtu;
    memcpy(&mtu, l->ifl_link + IFL_LINK_MTU, 4);
    EXPECT_EQ(mtu, 4474u);
    EXPECT_TRUE(sppp_is_ccc(l));
    EXPECT_EQ(ifl_encaps(ppp_unit(hdlc)), XC_ENC_CISCO);

    if_unit_msg m = unit_msg();
    ifl* out = nullptr;
    EXPECT_EQ(ccc_ppp_iflconfig(&ppp.d, nullptr, RTM_OP_ADD, &m, &out), EEXIST);
    m = unit_msg(0, 1);
    EXPECT_EQ(ccc_ppp_iflconfig(&ppp.d, nullptr, RTM_OP_ADD, &m, &out), EINVAL) << "unit 1";
    uint8_t tag[10] = {10};
    m = unit_msg();
    m.um_vlan = tag;
    EXPECT_EQ(ccc_ppp_iflconfig(&ppp.d, l, RTM_OP_CHANGE, &m, &out), EINVAL) << "a tag";
    EXPECT_EQ(ccc_ppp_iflconfig(&ppp.d, l, RTM_OP_CHANGE, nullptr, &out), EINVAL);
    // Without a status only the down flag follows the request.
    m = unit_msg(IFLF_DOWN2 | 0x0100);
    EXPECT_EQ(ccc_ppp_iflconfig(&ppp.d, l, RTM_OP_CHANGE, &m, &out), 0);
    EXPECT_EQ(l->ifl_flags, XC_PPP_UNIT_FLAGS | XC_PPP_UNIT_ALWAYS);
    m = unit_msg();
    EXPECT_EQ(ccc_ppp_iflconfig(&ppp.d, l, RTM_OP_CHANGE, &m, &out), 0);
    EXPECT_EQ(l->ifl_flags, (XC_PPP_UNIT_FLAGS | XC_PPP_UNIT_ALWAYS) & ~IFLF_DOWN2);
}

TEST_F(PppUnit, CccDownSendsFiveControlFrames) {
    Dev& ppp = dev("so-5", 4474, XC_FRAMING_PPP);
    Dev& hdlc = dev("so-6", 4474, 0);
    for (Dev* x : {&ppp, &hdlc}) {
        ifl* l = ppp_unit(*x);
        ASSERT_NE(l, nullptr);
        family(ccc_ppp_iffconfig, l);
        Status down(1);
        ifl* out = nullptr;
        ASSERT_EQ(ccc_ppp_iflconfig(&x->d, l, RTM_OP_CHANGE, &down.m, &out), 0);
        EXPECT_TRUE(l->ifl_flags & IFLF_CCC_DOWN);
        EXPECT_NE(host::console_take().find(std::string(x->d.ifd_name) + ": received CCC status, setting CCC-Down"),
                  std::string::npos);
        std::vector<bytes>& got = sent[&x->d];
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(sent_nh[&x->d], std::vector<uint16_t>(5, l->ifl_index)) << "marked, with the unit's index";
        if (x == &ppp) {
            EXPECT_EQ(got[4], (bytes{0xff, 0x03, 0xc0, 0x21, 0x05, 0x00, 0x00, 0x04}));
        } else {
            ASSERT_EQ(got[0].size(), 22u);
            EXPECT_EQ(bytes(got[0].begin(), got[0].begin() + 18),
                      (bytes{0x8f, 0, 0x80, 0x35, 0, 0, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
            timeval up;
            getmicrouptime(&up);
            EXPECT_EQ(xc_get32(&got[0][18]) % 1000, 0u) << "whole seconds";
            EXPECT_LE(xc_get32(&got[0][18]), static_cast<uint32_t>(up.tv_sec) * 1000);
        }
        Status up(0);
        ASSERT_EQ(ccc_ppp_iflconfig(&x->d, l, RTM_OP_CHANGE, &up.m, &out), 0);
        EXPECT_FALSE(l->ifl_flags & IFLF_CCC_DOWN);
        EXPECT_NE(host::console_take().find("received CCC status, removing CCC-Down status"), std::string::npos);
        EXPECT_EQ(got.size(), 5u);
    }
}

TEST_F(PppUnit, CccDownIsQuietWhenDownOrAsked) {
    Dev& ppp = dev("so-7", 4474, XC_FRAMING_PPP);
    ifl* l = ppp_unit(ppp);
    ASSERT_NE(l, nullptr);
    Status down(1);
    ifl* out = nullptr;
    // Not yet a cross-connect unit: the status is not read.
    ASSERT_EQ(ccc_ppp_iflconfig(&ppp.d, l, RTM_OP_CHANGE, &down.m, &out), 0);
    EXPECT_FALSE(l->ifl_flags & IFLF_CCC_DOWN);
    iff* f = family(ccc_ppp_iffconfig, l, XC_IFF_NO_SIGNAL);
    ASSERT_EQ(ccc_ppp_iflconfig(&ppp.d, l, RTM_OP_CHANGE, &down.m, &out), 0);
    EXPECT_TRUE(l->ifl_flags & IFLF_CCC_DOWN) << "marked";
    EXPECT_TRUE(sent[&ppp.d].empty()) << "but the family asked for no frames";
    l->ifl_flags &= static_cast<uint16_t>(~IFLF_CCC_DOWN);
    f->iff_flags = 0;
    ppp.d.ifd_state |= IFDS_ADMINDOWN;
    ASSERT_EQ(ccc_ppp_iflconfig(&ppp.d, l, RTM_OP_CHANGE, &down.m, &out), 0);
    ppp.d.ifd_state = 0;
    l->ifl_flags |= IFLF_DOWN1;
    ASSERT_EQ(ccc_ppp_iflconfig(&ppp.d, l, RTM_OP_CHANGE, &down.m, &out), 0);
    EXPECT_FALSE(l->ifl_flags & IFLF_CCC_DOWN);
    EXPECT_TRUE(sent[&ppp.d].empty());
}

TEST_F(PppUnit, InputAndKeepaliveReset) {
    Dev& in = dev("so-8", 4474, XC_FRAMING_PPP);
    Dev& out = dev("so-9", 4474, XC_FRAMING_PPP);
    Dev& bare = dev("so-10", 4474);
    const bytes payload = {0xff, 0x03, 0, 0x21, 0x45};
    EXPECT_EQ(ccc_ppp_input(&in.d, frame(payload)), 0) << "no unit: dropped";
    ifl* l = ppp_unit(in);
    ifl* o = ppp_unit(out);
    label_family(l);
    iff* of = family(ccc_ppp_iffconfig, o);
    rnh* nh = nullptr;
    ASSERT_EQ(nhreq(of, &nh), 0);
    ASSERT_NE(route(l->ifl_index, nh), nullptr);
    EXPECT_EQ(ccc_ppp_input(&in.d, frame(payload)), 0);
    ASSERT_EQ(sent[&out.d].size(), 1u);
    in.d.ifd_state |= IFDS_XC_KEEPALIVE;
    EXPECT_EQ(ccc_ppp_input(&in.d, frame(payload)), 0);
    l->ifl_flags |= IFLF_DOWN2;
    in.d.ifd_state = 0;
    EXPECT_EQ(ccc_ppp_input(&in.d, frame(payload)), 0);
    l->ifl_flags &= static_cast<uint16_t>(~IFLF_DOWN2);
    EXPECT_EQ(sent[&out.d].size(), 1u) << "lost keepalives or a down unit drop the frame";

    bare.d.ifd_state = IFDS_XC_KEEPALIVE;
    EXPECT_EQ(ccc_reset_ka(&bare.d, XC_KA_CLEAR), XC_KA_DEV_CLEARED) << "no unit: only the device";
    EXPECT_EQ(bare.d.ifd_state, 0);
    struct Step {
        uint32_t flags;
        bool down;
        uint32_t result;
    };
    const Step steps[] = {{XC_KA_SET, true, XC_KA_UNIT_CHANGED}, {XC_KA_SET, true, 0},
                          {0, false, XC_KA_UNIT_CHANGED},        {0, false, 0},
                          {XC_KA_SET, true, XC_KA_UNIT_CHANGED}, {XC_KA_CLEAR, false, XC_KA_UNIT_CHANGED}};
    for (const Step& s : steps) {
        EXPECT_EQ(ccc_reset_ka(&in.d, s.flags), s.result) << s.flags;
        EXPECT_EQ((l->ifl_flags & IFLF_DOWN1) != 0, s.down) << s.flags;
    }
}

}  // namespace
}  // namespace rk
