// Interface requests of the routing daemon: the message fields the handlers read (the
// routing socket parses its messages into these), the handlers, and the add handlers that
// drivers register by device-name prefix.
#pragma once

#include "kern/types.h"
#include "net/if/if.h"
#include "net/route/patricia.h"

namespace rk {

struct if_dev_msg {
    uint16_t dm_index;
    uint16_t dm_state;
    uint16_t dm_parent;
    uint16_t dm_snmp;
    const if_info* dm_drvinfo;  // driver information TLVs, or null
};

struct if_unit_msg {
    uint16_t um_unit;
    uint16_t um_flags;
    uint16_t um_snmp;
    uint16_t um_index;
    uint32_t um_linkp1;
    uint32_t um_linkp2;
    uint8_t um_byte;
    const uint8_t* um_link;   // 8-byte link record, or null
    const uint8_t* um_vlan;   // tag record, or null
    const if_info* um_info;   // info TLVs, or null
};

struct if_fam_msg {
    uint8_t fm_af;
    uint16_t fm_rtbid;
    uint32_t fm_flags;
    uint32_t fm_mtu;
    const if_info* fm_info;
    const uint8_t* fm_record;  // the daemon's family parameters (byte 0: their length), or null
};

// Object identification given by the routing socket.
struct if_ident {
    u_int dev_index;
    u_int namelen;
    const char* name;
    u_int unit_index;
    u_int unit;
};

// The device an identification names: a nonzero index wins; a zero index with a name looks
// the device up by name; else index 0.
ifd* ifd_by_ident(const if_ident& id);

// Sizes of the per-request object-index arrays.
constexpr u_int IFL_ADDI_SLOTS = 8, IFF_ADDI_SLOTS = 3, IFA_ADDI_SLOTS = 4;
// Unit operation handed to the driver as it is.
constexpr int IF_OP_UNIT = 7;
constexpr int IF_OP_CLEAR = 6;

// Add handlers for pseudo devices, registered by device-name prefix.
using ifd_add_fn = int (*)(ifd* d, int op, u_int namelen, const char* name, const void* msg, ifd** out);
constexpr u_int IFD_ADD_PREFIX_MAX = IFD_NAMELEN;
struct ifd_add_handler {
    patricia_node ah_node;
    char ah_prefix[IFD_ADD_PREFIX_MAX];
    ifd_add_fn ah_fn;
};
void ifd_add_register(ifd_add_handler* h);
void ifd_add_unregister(ifd_add_handler* h);
ifd_add_handler* ifd_add_find(u_int namelen, const char* name);
extern patricia_root ifd_addroot;

// Statistics reference record of statistics replies.
struct if_stats_ref {
    uint32_t sr_generic;   // 1: the kernel's own blocks
    uint16_t sr_tlvlen;
    uint32_t* sr_counters;
    uint32_t* sr_counters_base;
    uint32_t* sr_errors;
    uint32_t* sr_errors_base;
    void* sr_queue;
    void* sr_queue_base;
    void* sr_tlvs;
};

[[nodiscard]] int ifd_request(int op, const if_ident& id, const if_dev_msg* msg, ifd** out);
[[nodiscard]] int ifl_request(int op, const if_ident& id, const if_unit_msg* msg, ifl** out);
[[nodiscard]] int iff_request(int op, const if_ident& id, int af, const iff_filter_info* fi, const if_fam_msg* msg,
                              iff** out);
[[nodiscard]] int ifa_request(int op, const if_ident& id, int af, void* fields, const if_info* info, ifa** out);
// Virtual paths of a device: its path procedure makes, changes, finds or removes the path.
[[nodiscard]] int ifvp_request(int op, const if_ident& id, void* arg, void* req, void** out);
[[nodiscard]] int ifd_add_request(int op, u_int namelen, const char* name, ifd_add_handler** out);
[[nodiscard]] int ifdalarm_request(int op, const if_ident& id, uint32_t* kind, uint32_t* word, ifd** out);
[[nodiscard]] int ifd_getstats(int op, const if_ident& id, int kind, if_stats_ref* ref, ifd** out);
[[nodiscard]] int ifl_getstats(int op, const if_ident& id, int kind, if_stats_ref* ref, ifl** out);
[[nodiscard]] int ifl_clearstats(ifd* d, int op, ifl* l, int kind);

// Enters an object's SNMP index after an add or change (EEXIST when another has it).
[[nodiscard]] int ifd_snmp_update(ifd* d);
[[nodiscard]] int ifl_snmp_update(ifl* l);

// Frees the baselines the statistics requests allocated for a unit.
void ifl_free_baselines(ifl* l);

// Address requests: the family's procedure returns the address in the first field.
struct ifa_fields {
    ifa* af_out;
};

// Counter baseline of a device: the three blocks, the clearing time over counter words 20-21.
constexpr u_int IF_QUEUE_WORDS = 5;
struct if_baseline {
    uint32_t bl_counters[IF_TRAFFIC_WORDS];
    uint32_t bl_errors[IF_ERROR_WORDS];
    uint32_t bl_queue[IF_QUEUE_WORDS];
};
constexpr u_int IF_BASELINE_TIME = 20;

[[nodiscard]] int ifd_getmacstats(int op, const if_ident& id, int kind, void* ref, ifd** out);
[[nodiscard]] int ifd_getmacdb(int op, const if_ident& id, int kind, void* ref, ifd** out);

}  // namespace rk
