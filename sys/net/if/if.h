// Interface hierarchy: devices (ifd), logical units (ifl), families (iff) and addresses (ifa),
// kept in patricia trees and index tables and reported to the routing socket.
#pragma once

#include "kern/support/queue.h"
#include "kern/time/time.h"
#include "kern/types.h"
#include "net/if/ift.h"
#include "net/route/patricia.h"
#include "net/route/rtm_op.h"

namespace rk {

struct ae_aggr;
struct mfilter_req;
struct mac_entry;
struct mbuf;
struct rnh;
struct rt;
struct rtb;
struct ifstate;
struct ifd;
struct ifl;
struct iff;
struct ifa;
struct socket;
struct proc;
struct rtcb_obj_index;
struct if_tunnel_cookie;

// Replication link of an interface object: its current entry and a private bit.
struct if_ifstate {
    ifstate* ifs_entry;
    uint8_t ifs_flags;
};
constexpr uint8_t IFS_PRIVATE = 0x1;

constexpr u_int IFD_NAMELEN = 60;

struct ifqueue {
    mbuf* ifq_head;
    mbuf* ifq_tail;
    int32_t ifq_bytes;
    int32_t ifq_maxbytes;
    uint32_t ifq_drops;
    int32_t ifq_len;
    int32_t ifq_maxlen;
};
// A queue refuses packets while either count is at or above its limit.
inline bool ifq_full(const ifqueue* q) { return q->ifq_bytes >= q->ifq_maxbytes || q->ifq_len >= q->ifq_maxlen; }
// Appends a packet at splimp; a full queue counts a drop, frees it and gives ENOBUFS.
[[nodiscard]] int ifq_enqueue(ifqueue* q, mbuf* m);
// The first packet, taken off the queue at splimp, or null.
mbuf* ifq_dequeue(ifqueue* q);

// Device flags (kept by the driver).
enum : uint16_t {
    IFDF_ATTACHED = 0x0001, IFDF_RUNNING = 0x0002, IFDF_NOTSIMPLEX = 0x0004,
    IFDF_LINKDOWN = 0x0010, IFDF_INTERNAL = 0x0100, IFDF_OACTIVE = 0x0200,
};
// Device state flags.
enum : uint16_t {
    IFDS_LINKDOWN = 0x0001, IFDS_ADMINDOWN = 0x0002, IFDS_P2P = 0x0010, IFDS_NOMCAST = 0x0040,
    IFDS_PROMISC = 0x0100, IFDS_ALLMULTI = 0x0200, IFDS_ALARM_DOWN = 0x2000,
};

// Media types (IFDA_MEDIA).
enum : uint8_t { IFD_MEDIA_OTHER = 1, IFD_MEDIA_ETHER = 6, IFD_MEDIA_LOOP = 24 };
// Interface kinds (IFDA_KIND, big-endian u16).
enum : uint16_t { IFD_KIND_NONE = 0, IFD_KIND_AE_MEMBER = 24, IFD_KIND_ALWAYS_PUBLIC = 37 };
// Kinds whose devices are never private (IFD_KIND_ALWAYS_PUBLIC's units are not either).
constexpr bool ifd_kind_never_private(uint16_t k) { return k == 29 || k == 30 || k == IFD_KIND_ALWAYS_PUBLIC; }
constexpr uint8_t IFD_PFE_SLOT_RE = 255;  // forwarding-engine slot of the routing engine's own devices

constexpr u_int IFD_ATTR_LEN = 60;
// Offsets in the attribute block.
enum : u_int {
    IFDA_LINKP1 = 0, IFDA_LINKP2 = 4, IFDA_MTU = 8, IFDA_MEDIA = 15, IFDA_ATTR16 = 16,
    IFDA_ATTR17 = 17, IFDA_LINKHDR = 18, IFDA_PFE_SLOT = 21, IFDA_LOC2 = 23, IFDA_KIND = 26,
};

struct ifd_procs {
    int (*devoutput)(ifd*, mbuf*);
    int (*ifdconfig)(ifd*, int op, const void* msg);
    int (*mfilter)(ifd*, const mfilter_req* req, mac_entry* e);  // MAC filter change for the hardware
    int (*getstats)(ifd*, int kind, void* ref);
    int (*getmacstats)(ifd*, int kind, void* ref);
    int (*getmacdb)(ifd*, int kind, void* ref);
    int (*ifdinfo)(ifd*, void* buf, u_int len);
    void (*input)(ifd*, mbuf*);
    int (*iflconfig)(ifd*, ifl*, int op, const void* msg, ifl** out);
    int (*iflnotify)(ifl*, int op, const void* msg);
    int (*iflinfo)(ifl*, void* buf, u_int len);
    int (*iffconfig)(ifl*, iff*, int op, const void* msg, iff** out, const void* filter);
    int (*iffinfo)(iff*, void* buf, u_int len);
    int (*ifvcconfig)(ifl*, int op, void* vc, void* arg);
    int (*ifvcinfo)(ifl*, uint32_t* num);
    int (*ifvpconfig)(ifd*, int op, void* arg, void* req, void** out);
};

constexpr u_int IF_TRAFFIC_WORDS = 22;
constexpr u_int IF_TRAFFIC_KIND = 19;          // traffic word: the kind word
constexpr uint32_t IF_TRAFFIC_KIND_SETUP = 3;  // stored by the code that sets a device up
constexpr u_int IF_ERROR_WORDS = 10;

struct ifd {
    patricia_node ifd_node;        // in ifd_root by name (key by pointer)
    const char* ifd_namep;         // the key pointer of ifd_node
    char ifd_name[IFD_NAMELEN];
    uint16_t ifd_index;
    uint16_t ifd_flags;
    uint16_t ifd_state;
    void* ifd_softc;
    patricia_root ifd_units;       // units by number, big-endian 2-byte keys
    uint8_t ifd_attr[IFD_ATTR_LEN];
    uint32_t ifd_traffic[IF_TRAFFIC_WORDS];
    uint32_t ifd_errors[IF_ERROR_WORDS];
    void* ifd_vlanhw;
    const uint8_t* ifd_lladdr;
    const uint8_t* ifd_broadaddr;
    const uint8_t* ifd_lladdr2;
    uint16_t ifd_promisc;
    patricia_node ifd_snmp_node;
    uint16_t ifd_snmp;
    ifqueue ifd_snd;
    timeval ifd_changed;           // uptime of the last ifd_change
    void* ifd_baseline;
    uint32_t ifd_generation;
    ae_aggr* ifd_aggr;             // the bundle of an aggregate member, else null
    uint8_t ifd_aggr_link;         // the member's link number in it
    uint32_t ifd_words[2];
    uint8_t ifd_level;
    ifd* ifd_parent;
    patricia_root ifd_children;    // 60-byte name keys
    patricia_node ifd_child_node;
    const char* ifd_child_namep;
    ifd_procs ifd_procs_;
    if_ifstate ifd_ifstate;
};

inline uint16_t ifd_kind(const ifd* d) {
    return static_cast<uint16_t>(d->ifd_attr[IFDA_KIND] << 8 | d->ifd_attr[IFDA_KIND + 1]);
}

// Unit flags.
enum : uint16_t {
    IFLF_DOWN1 = 0x0001, IFLF_DOWN2 = 0x0002, IFLF_NOPRIMARY_LO = 0x0010,
    IFLF_NOPRIMARY_HI = 0x0040, IFLF_CCC_DOWN = 0x1000,
    IFLF_CHG_LATCHED = 0x4000,  // the unit has had a change of kind IFL_CHG_LATCHED; never cleared
};
// Change kinds of a unit (ifl_change masks).
enum : uint32_t {
    IFL_CHG_FLAGS = 0x1, IFL_CHG_VLAN = 0x2, IFL_CHG_MTU = 0x8, IFL_CHG_LATCHED = 0x10,
    IFL_CHG_SNMP = 0x20, IFL_CHG_LINKP = 0x40,
};
// Change kinds of a device (ifd_change masks).
enum : uint32_t { IFD_CHG_FLAGS = 0x2, IFD_CHG_ALARM = 0x20, IFD_CHG_SNMP = 0x2000 };

// The procedures of a family.
struct iff_procs {
    int (*nhresolve)(rtb* table, rnh* nh, u_int keylen, const uint8_t* key, rnh** out,
                     const uint8_t* rewrite);
    int (*nhrequest)(rtb* table, iff* f, int type, uint32_t linkarg, const uint8_t* addr,
                     u_int nhindex, u_int nhifl, uint32_t extra, const void* member,
                     const uint8_t* rewrite, rnh** out);
    int (*rtrequest)(rtb* table, int op, u_int keylen, const void* key, int type, u_int nhifl,
                     int nhtype, uint32_t linkarg, const uint8_t* gw, rt** out);
    int (*moutput)(iff* f, mbuf* m);
    int (*ifarequest)(iff* f, int op, void* fields);
    void (*nhfree)(rnh* nh);
    int (*getrewrite)(rnh* nh, uint8_t* buf);
    // The link filter of a class-D prefix of len bits (op 1 add, 3 remove).
    int (*mfilter)(iff* f, int op, u_int len, const uint8_t* prefix);
    int (*ifchange)(iff* f, uint32_t mask, int kind);
};

// Address flags.
enum : uint16_t { IFAF_DOWN = 0x4 };

struct ifa {
    ListEntry<ifa> ifa_link;   // on the family's iff_addrs
    ifa* ifa_group;            // group link of the owner
    iff* ifa_iff;
    rnh* ifa_local;            // its route's key is the address
    rnh* ifa_dest;
    rnh* ifa_broad;
    uint32_t ifa_word;
    uint16_t ifa_plen;
    uint16_t ifa_flags;
    uint32_t ifa_generation;
    uint16_t ifa_rtbid;
    if_ifstate ifa_ifstate;
};
using iff_addr_list = List<ifa, &ifa::ifa_link>;

// The MTU of a family whose packets never leave the router (the loopback, the ".local." units).
constexpr uint32_t IFF_MTU_UNLIMITED = 0xffffffffu;

// Family flags.
enum : uint32_t { IFFF_PRIMARY_CFG = 0x1, IFFF_NOREDIRECT = 0x2, IFFF_PRIMARY = 0x80, IFFF_RPF = 0x4000 };

struct iff {
    ListEntry<iff> iff_link;   // on the unit's ifl_families
    ifl* iff_ifl;
    iff_addr_list iff_addrs;
    uint32_t iff_word;
    const iff_procs* iff_procs_;
    uint8_t iff_filter[14];
    const uint8_t* iff_record;
    uint32_t iff_mtu;          // IFF_MTU_UNLIMITED: no limit of the family's own
    uint32_t iff_generation;
    uint32_t iff_flags;
    uint8_t iff_af;
    uint16_t iff_rtbid;        // 0xffff: the family's default table
    if_ifstate iff_ifstate;
};
using ifl_family_list = List<iff, &iff::iff_link>;

struct ifl {
    patricia_node ifl_node;    // in the device's unit tree
    uint8_t ifl_key[2];        // unit number, big-endian
    uint16_t ifl_unit;
    uint16_t ifl_index;
    uint16_t ifl_flags;
    uint8_t ifl_link[8];       // u32 MTU, link kind, encapsulation, two bytes
    const uint8_t* ifl_vlan;
    ifd* ifl_dev;
    ifl_family_list ifl_families;  // by ascending family number
    uint32_t* ifl_stats;
    timeval ifl_changed;       // uptime of the last change
    patricia_node ifl_snmp_node;
    uint16_t ifl_snmp;
    uint32_t ifl_generation;
    patricia_root ifl_circuits;
    uint32_t ifl_linkp1;
    uint32_t ifl_linkp2;
    uint8_t ifl_byte;
    if_ifstate ifl_ifstate;
    uint32_t* ifl_stats_base;   // baselines taken when statistics are cleared
    uint32_t* ifl_stats2;
    uint32_t* ifl_stats2_base;
    if_tunnel_cookie* ifl_tunnel;  // a tunnel unit's cookie, set by its driver; else null
};

// A device watchdog, embedded in a driver's record.
struct iftimer {
    ListEntry<iftimer> it_link;  // on iftimer_list
    void (*it_watchdog)(ifd* d);
    uint16_t it_index;      // device index
    uint16_t it_countdown;  // seconds; 0 = stopped
};
using iftimer_head = List<iftimer, &iftimer::it_link>;
extern iftimer_head iftimer_list;
void iftimer_add(iftimer* t);
void iftimer_remove(iftimer* t);
void if_slowtimo(void* arg);  // once a second, re-armed each time
void if_slowtimo_tick();      // one second of every watchdog

// The device's alarms changed: word the alarms now, mask those that changed, extra the alarm kind.
void ifdalarm_change(ifd* d, uint32_t word, uint32_t mask, uint32_t extra);
void ifal_attached(ifa* a);
void ifal_detaching(ifa* a);

extern patricia_root ifd_root;
extern ifd ifd_local;
extern u_int ifd_count, ifl_count;
extern uint32_t ifd_generation, ifl_generation, iff_generation, ifa_generation;

inline ifl* ifl_lookup(u_int index) { return static_cast<ifl*>(ift_lookup(&iftable[0], index)); }
inline iff* iff_lookup(int af, u_int index) {
    if (af <= 0 || af >= static_cast<int>(IFT_NFAMILIES)) return nullptr;
    return static_cast<iff*>(ift_lookup(&iftable[af], index));
}
inline bool ifl_is_private(const ifl* l) { return (l->ifl_ifstate.ifs_flags & IFS_PRIVATE) != 0; }
inline bool ifd_is_private(const ifd* d) { return (d->ifd_ifstate.ifs_flags & IFS_PRIVATE) != 0; }
// The device MTU of the attribute block (kept unaligned there).
inline uint32_t ifd_mtu(const ifd* d) {
    uint32_t mtu;
    __builtin_memcpy(&mtu, d->ifd_attr + IFDA_MTU, sizeof mtu);
    return mtu;
}
// The family record of family af on the unit with index ifl_index, or null.
iff* iff_find_by_index(int af, u_int ifl_index);

void ifinit();

// Devices and units by SNMP index (2-byte keys as stored); index 0 is never entered.
extern patricia_root* ifd_snmp_patroot;
extern patricia_root* ifl_snmp_patroot;
void if_snmp_init();
[[nodiscard]] int ifd_snmp_enter(ifd* d);    // EEXIST when another device has the index
[[nodiscard]] int ifl_snmp_enter(ifl* l);
void ifd_snmp_delete(ifd* d);
void ifl_snmp_delete(ifl* l);
ifd* ifd_snmp_find(uint16_t index);
ifl* ifl_snmp_find(uint16_t index);

// Trees.
void ifd_add(ifd* d);
void ifd_remove(ifd* d);
ifd* ifd_find(const char* name, u_int len);
void ifl_add(ifd* d, ifl* l);
void ifl_remove(ifl* l);
ifl* ifl_find(ifd* d, u_int unit);
ifl* ifl_getnext(ifd* d, u_int unit);
ifl* ifl_findnext(ifd* d, ifl* l);
int ifl_walk(ifd* d, int (*fn)(ifl*, void*), void* arg);
ifd* ifd_match(const char* prefix, u_int len);
ifd* ifd_match_next(ifd* d, u_int len);
void iff_add(ifl* l, iff* f);
void iff_remove(iff* f);
iff* iff_find(const ifl* l, int af);
iff* iff_getnext(const ifl* l, int af);

// Attach, detach, change.
bool ifd_check_if_private(const ifd* d);
bool ifl_check_if_private(const ifl* l, const ifd* d);
[[nodiscard]] int ifd_attach(ifd* d);
void ifd_detach(ifd* d);
void ifd_change(ifd* d, uint32_t mask);
[[nodiscard]] int ifl_attach(ifd* d, ifl* l);
void ifl_detach(ifl* l);
void ifl_change(ifl* l, uint32_t mask);
[[nodiscard]] int iff_attach(ifl* l, iff* f);
void iff_detach(iff* f);
void iff_change(iff* f);
bool iff_ignore(int af);
// Asked first by iff_attach: a nonzero error refuses the family (the IPv4 code's multicast
// check, in_mcast_check_iff, sets it when IPv4 starts; null: nothing to check).
extern int (*iff_mcast_check)(ifl* l, iff* f);
// Updates the reverse-path data of the routes of the family's local addresses (op 1 add,
// 2 renew, 3 remove).
void iff_rpfcheck(int op, iff* f);
// Chooses the primary family of a route table (op 1 attach, 2 change, 3 detach).
void iff_primarycheck(iff* f, int op);
extern iff* static_ifprimary[IFT_NFAMILIES];
extern int static_ifpr_scores[IFT_NFAMILIES];
[[nodiscard]] int iffl_attach(iff* f, u_int unit);
[[nodiscard]] int iffl_detach(iff* f);

// The ".local." device: one unit per route-table id.
struct local_ifl_req {
    u_int unit;
    u_int index;
    uint16_t flags;
    u_int lrid;
};
struct local_iff_req {
    int af;
    u_int rtbid;
};
[[nodiscard]] int local_iflconfig(ifd* d, ifl* l, int op, const local_ifl_req* req, ifl** out);
[[nodiscard]] int local_iffconfig(ifl* l, iff* f, int op, const local_iff_req* req, iff** out);

// Device walk order: a device, then its children; top-level devices by name.
ifd* ifd_findnext(ifd* d);
ifd* ifd_getnext(const char* name, u_int len);
int ifd_walk(int (*fn)(ifd*, void*), void* arg);
// The walk of the devices below d (those that follow it with a greater level).
int ifd_ifh_walk(ifd* d, int (*fn)(ifd*, void*), void* arg);

// The next device or unit the current routing-socket client may see: by index, or with a
// name (len 0: from the first) in device walk order and, for units, unit order within it.
ifd* ifd_rtcb_getnext_ifd(u_int index, const char* name, u_int len);
ifl* ifl_rtcb_getnext_ifl(u_int index, const char* name, u_int len, u_int unit);

// A device name, optionally followed by "." and a unit number (up to 0xfffe).
[[nodiscard]] int if_fullname(const char* text, u_int len, char* name, u_int* unit);
ifl* ifunit(const char* text, u_int len);
void ifqflush(ifqueue* q);
// Reports an IPv4 packet's input unit and its 104-bit route key to the mismatch listeners.
void if_mismatch_notify(int af, mbuf* m);
[[nodiscard]] int ifpromisc(ifd* d, int on);

// SIOCGIFCONF: 32-byte entries {16-byte name, 16-byte address}, longer addresses whole.
constexpr u_long SIOCGIFCONF = 0xc0086924;
constexpr u_long OSIOCGIFCONF = 0xc0086914;
// Address gets of one unit: {16-byte name, 16-byte socket address}.
constexpr u_long SIOCGIFADDR = 0xc0206921;
constexpr u_long SIOCGIFDSTADDR = 0xc0206922;
constexpr u_long SIOCGIFBRDADDR = 0xc0206923;
constexpr u_long SIOCGIFNETMASK = 0xc0206925;
// The old forms of the address gets: a 16-bit family where the length byte is.
constexpr u_long OSIOCGIFADDR = 0xc020690d;
constexpr u_long OSIOCGIFDSTADDR = 0xc020690f;
constexpr u_long OSIOCGIFBRDADDR = 0xc0206912;
constexpr u_long OSIOCGIFNETMASK = 0xc0206915;
// Unit flags as a short after the name; the other requests on one unit.
constexpr u_long SIOCGIFFLAGS = 0xc0206911;
constexpr u_long SIOCSIFFLAGS = 0x80206910;
constexpr u_long SIOCGIFMETRIC = 0xc0206917;
constexpr u_long SIOCSIFMETRIC = 0x80206918;
constexpr u_long SIOCGIFMTU = 0xc0206933;
constexpr u_long SIOCSIFMTU = 0x80206934;
constexpr u_long SIOCGIFPHYS = 0xc0206935;
constexpr u_long SIOCSIFPHYS = 0x80206936;
constexpr u_long SIOCADDMULTI = 0x80206931;
constexpr u_long SIOCDELMULTI = 0x80206932;
constexpr u_long SIOCSIFADDR = 0x8020690c;
constexpr u_long SIOCSIFDSTADDR = 0x8020690e;
constexpr u_long SIOCSIFBRDADDR = 0x80206913;
constexpr u_long SIOCSIFNETMASK = 0x80206916;
// The flags SIOCGIFFLAGS answers.
enum : uint16_t {
    IFF_UP = 0x0001, IFF_BROADCAST = 0x0002, IFF_LOOPBACK = 0x0008, IFF_POINTOPOINT = 0x0010,
    IFF_RUNNING = 0x0040, IFF_PROMISC = 0x0100, IFF_ALLMULTI = 0x0200, IFF_SIMPLEX = 0x0800,
    IFF_MULTICAST = 0x8000,
};
// The request of the per-unit ioctls: a 16-byte name, then the answer.
constexpr size_t IFREQ_NAMSIZ = 16;
constexpr size_t IFREQ_LEN = 32;
struct if_conf {
    int32_t ifc_len;   // in: buffer size; out: bytes used
    char* ifc_buf;     // user buffer
};
[[nodiscard]] int ifconf(u_long cmd, void* req);
struct proc;
// The interface ioctls (group 'i') on a socket.
[[nodiscard]] int ifioctl(socket* so, u_long cmd, caddr_t data, proc* p);

// Filter info of a family request: the flags say which fields to copy.
// fi_flags: which fields of a filter info are copied.
enum : uint8_t {
    IFFI_CLASS = 0x01, IFFI_INDEX0 = 0x02, IFFI_INDEX1 = 0x04, IFFI_INDEX2 = 0x08, IFFI_INDEX3 = 0x10,
    IFFI_INDEX5 = 0x20, IFFI_INDEX4 = 0x40,
};
struct iff_filter_info {
    uint8_t fi_flags;
    uint8_t fi_class;
    uint16_t fi_index[6];
};
bool iff_copy_filter(iff* f, const iff_filter_info* fi);
void ifl_kern_change(ifl* l, uint32_t mask);
void iff_kern_change(iff* f);
void ifa_attached(ifa* a);
void ifa_detaching(ifa* a);
void ifa_changed(ifa* a);
void ifal_change(ifa* a);

// Object-index TLVs of a request.
struct if_info {
    uint8_t ifi_kind;       // 1: a TLV list follows
    uint8_t ifi_pad;
    uint16_t ifi_len;       // bytes of TLVs
    uint8_t ifi_tlvs[];
};
constexpr u_int IFINFO_TLVS = 1;
constexpr u_int IFI_TLV_OBJINDEX = 105;
struct if_obj_entry {
    uint32_t a, b, c;
};
static_assert(sizeof(if_obj_entry) == 12);
using if_obj_cb = void (*)(rtcb_obj_index* array, u_int size, const if_obj_entry* e);
[[nodiscard]] int if_process_obj_index(const if_info* info, if_obj_cb cb, rtcb_obj_index* array, u_int size);
// With a null info the room a TLV of count entries needs; otherwise appends it at offset.
int if_info_obj_index(if_info* info, u_int count, const if_obj_entry* entries, u_int offset);
constexpr u_int IFI_TLV_CCC = 82;
// The value of the first cross-connect entry with the opcode: 1 when found, else 0; EINVAL
// when the info is not a TLV list.
[[nodiscard]] int if_process_ccc_info(const ifl* l, const if_info* info, u_int opcode, uint16_t* value);
void if_fill_obj_array(rtcb_obj_index* array, u_int size, const if_obj_entry* e);

}  // namespace rk
