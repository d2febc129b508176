// Ethernet devices: attach defaults, frame input with 802.1Q classification through a
// per-device VLAN trie, unit and family configuration. Input runs at splimp in the driver's
// receive interrupt; configuration runs at process level and links trie nodes at splimp.
#pragma once

#include "kern/af.h"
#include "kern/linker/linker_set.h"
#include "kern/types.h"
#include "kern/spl.h"
#include "net/if/if.h"
#include "net/if/if_macfilter.h"

namespace rk {

struct mbuf;
struct ifqueue;

constexpr u_int ETHER_ADDR_LEN = 6;
constexpr u_int ETHER_HDR_LEN = 14;
constexpr u_int ETHER_VLAN_HDR_LEN = 18;
constexpr u_int ETHER_MTU_DEFAULT = 1514;
constexpr u_int ETHER_TYPE_OFF = 12;
constexpr u_int ETHER_TAG_OFF = 14;
constexpr u_int ETHER_INNER_TYPE_OFF = 16;
enum : uint16_t {
    ETHERTYPE_IP = 0x0800, ETHERTYPE_ARP = 0x0806, ETHERTYPE_VLAN = 0x8100,
    ETHERTYPE_SLOW = 0x8809, ETHERTYPE_TNP = 0x8850, ETHERTYPE_RESERVED = 0x8870,
};
constexpr uint16_t ETHER_MAX_LEN_FIELD = 1500;  // type values up to this are lengths
constexpr uint16_t VLAN_ID_MASK = 0x0fff;
constexpr uint16_t VLAN_ID_MAX = 4094;
constexpr uint16_t VLAN_ID_MARKER = 0xffe;       // 802.3ad markers on aggregate members
constexpr uint16_t VLAN_CHAN_NONE = 0xffff;

// Link-level address record: length 14, family 18, index 0, media 6, then the MAC.
struct ether_lladdr {
    uint8_t sdl_len, sdl_family;
    uint16_t sdl_index;
    uint8_t sdl_type, sdl_nlen, sdl_alen, sdl_slen;
    uint8_t sdl_data[ETHER_ADDR_LEN];
};
static_assert(sizeof(ether_lladdr) == 14);

// Attribute byte 13 of the device block (Ethernet: 0).
constexpr u_int IFDA_ATTR13 = 13;
// Device change masks: address and MTU.
enum : uint32_t { IFD_CHANGE_ADDR = 0x4, IFD_CHANGE_MTU = 0x8 };

// Link record of a unit: u32 MTU, link kind, encapsulation, two carried bytes.
enum : u_int { IFL_LINK_MTU = 0, IFL_LINK_KIND = 4, IFL_LINK_ENCAPS = 5 };
enum : uint8_t { IFL_KIND_ETHER = 3, IFL_KIND_VLAN = 13, IFL_ENCAPS_DEFAULT = 14 };
inline uint8_t ifl_encaps(const ifl* l) { return l->ifl_link[IFL_LINK_ENCAPS]; }

// Counter words.
constexpr u_int IF_TRAFFIC_IBYTES = 0, IF_TRAFFIC_IPACKETS = 4, IF_TRAFFIC_NOPROTO = 10;
constexpr u_int IF_TRAFFIC_OBYTES = 2, IF_TRAFFIC_OPACKETS = 6;  // 64-bit, as the input pair
constexpr u_int IF_ERR_TAG_MISMATCH = 0, IF_ERR_UNKNOWN_VLAN = 5;
constexpr uint32_t IF_KIND_WORD_VLAN = 5;

// VLAN trie node; begins with the unit's traffic counters.
struct vlan_node {
    uint32_t vn_stats[IF_TRAFFIC_WORDS];
    uint8_t vn_bit;           // 255 for a lone root
    vlan_node* vn_link[2];
    uint16_t vn_vid;
    uint16_t vn_chan;         // hardware channel
    uint8_t* vn_tag;          // the unit's copy of its tag record
    ifl* vn_ifl;
};
constexpr uint8_t VLAN_BIT_ROOT = 255;

// The device's VLAN hardware procedure (optional).
struct ether_vlanhw {
    int (*vh_proc)(ifd* d, int op, uint16_t vid, uint16_t* chan, uint32_t arg);
    int32_t vh_master_chans;  // negative: the hardware needs master-given channels
};
enum : int { VLANHW_ADD = 1, VLANHW_DELETE = 2, VLANHW_CCC = 32 };
constexpr uint32_t VLANHW_CCC_ARG = 0x2000;

// The Ethernet part of a driver's device record.
struct ether_ifd {
    ifd ed_if;
    mac_filter ed_macfilter;
    ether_lladdr ed_lladdr;
    ether_lladdr ed_broadaddr;
    vlan_node* ed_vlanroot;
};
// The Ethernet record of a device whose input procedure is ether_input.
ether_ifd* ether_of(ifd* d);

// Tag record (copied from the unit message): length byte, 802.1Q tag word at byte 8.
constexpr u_int VLAN_TAG_WORD_OFF = 8;
inline uint16_t vlan_tag_vid(const uint8_t* tag) {
    return static_cast<uint16_t>((tag[VLAN_TAG_WORD_OFF] << 8 | tag[VLAN_TAG_WORD_OFF + 1]) & VLAN_ID_MASK);
}

// An address family's part of Ethernet: the frame types it takes while the unit carries the
// family, and its family configuration. Families enter their record with ETHER_FAMILY; input
// and configuration look them up there, so Ethernet names no family above it.
struct ether_family {
    int ef_af;
    uint16_t ef_types[2];  // 0: unused
    // Takes the frame; its link header (hdrlen bytes) is still in front.
    void (*ef_input)(mbuf* m, uint16_t type, u_int hdrlen);
    int (*ef_iffconfig)(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);
};
#define ETHER_FAMILY(rec) DATA_SET(ether_family_set, rec)

void ether_ifattach(ether_ifd* ed);
// Detaches the device and frees its MAC filter; its units are gone already.
void ether_ifdetach(ether_ifd* ed);
int ether_input(ifd* d, mbuf* m);
void ether_ifchange(ifd* d, uint32_t mask);
void ether_do_ifchange(ifd* d, ifl* l, uint32_t mask);
int ether_iflconfig(ifd* d, ifl* l, int op, const void* msg, ifl** out);
int ether_iffconfig(ifl* l, iff* f, int op, const void* msg, iff** out, const void* filter);
bool ether_is_ccc(const ifl* l);

// VLAN trie.
[[nodiscard]] int ether_vid_add(ifl* l, uint16_t vid, const void* msg);
void ether_vid_delete(ifl* l, uint16_t vid);
uint16_t ether_vid_find(ifd* d, uint16_t vid);
vlan_node* ether_vlan_lookup(const ether_ifd* ed, uint16_t vid);
int ether_vlan_resync(ifd* d, uint16_t value, void* arg, int (*fn)(ifd*, vlan_node*, uint16_t, void*, int));
void ether_set_vlan_chan_from_info(vlan_node* vn, const void* msg);
// Calls fn for every node of the device's trie, in depth-first order.
void ether_vlan_walk(ether_ifd* ed, void (*fn)(vlan_node*, void*), void* arg);


}  // namespace rk
