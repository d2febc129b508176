// Virtual circuits of a unit and virtual paths of a device, kept by drivers of circuit-based
// media; the kernel links circuits by number and reports both.
#pragma once

#include "net/if/if.h"

namespace rk {

struct rnh;

constexpr u_int IFVC_STAT_WORDS = 11;

// Head of a driver's circuit record.
struct ifvc {
    patricia_node ifvc_node;    // in the unit's circuit tree
    uint8_t ifvc_key[4];        // circuit number, big-endian
    ifl* ifvc_ifl;
    uint32_t ifvc_num;
    uint32_t ifvc_vcdlci;       // the driver's circuit identifier
    uint32_t* ifvc_stats;       // IFVC_STAT_WORDS each, current and baseline
    uint32_t* ifvc_stats_base;
    if_ifstate ifvc_ifstate;
    rnh* ifvc_nh;               // the cross-connect next hop sending out of this circuit, or null
};

// A driver's record of optional circuit statistics blocks.
constexpr u_int IFVC_NSTATS = 12;
struct ifvc_stats {
    void* ivs_block[IFVC_NSTATS];
};

// Head of a driver's virtual-path record.
struct ifvp {
    uint16_t ifvp_vpi;     // virtual-path identifier
    uint16_t ifvp_value;   // the driver's path value, carried as stored
    ifd* ifvp_ifd;
    if_ifstate ifvp_ifstate;
};

// What a path request hands the device's path procedure.
struct ifvp_req {
    uint16_t vr_vpi;
    uint16_t vr_value;
    const uint8_t* vr_part_a;  // optional parts of the request, or null
    const uint8_t* vr_part_b;
};

// The info call of a device's path procedure (op 0, never a request op): arg is the path and
// req an ifvp_info_desc. With a null buffer the procedure answers the size of its info in
// 32-bit words; with one it fills at most vd_len bytes of it and answers the bytes written.
constexpr int IFVP_OP_INFO = 0;
struct ifvp_info_desc {
    uint8_t* vd_buf;
    uint16_t vd_len;
    uint8_t vd_type;
    uint8_t vd_kind;
};

// A receive label of a unit, kept by a driver.
struct rxlabel {
    uint32_t rxl_label;
    ifl* rxl_ifl;
    if_ifstate rxl_ifstate;
};

void ifvc_add(ifl* l, ifvc* vc, uint32_t num);
void ifvc_remove(ifvc* vc);
ifvc* ifvc_get(ifl* l, uint32_t num);
ifvc* ifvc_find(patricia_root* circuits, uint32_t num);
ifvc* ifvc_getnext(ifl* l, uint32_t num);      // the first circuit above num
ifvc* ifvc_findnext(ifl* l, ifvc* vc);         // in-order successor, the first for null
int ifvc_walk(ifl* l, int (*fn)(ifvc*, void*), void* arg);
void ifvc_free_stats(ifvc_stats* s);

// The routing socket's circuit request: op 4 get, 5 get next, 6 clear statistics. The unit
// is named by index, or by device (index, else name) and unit number.
[[nodiscard]] int ifvc_request(int op, u_int ifl_index, u_int ifd_index, u_int namelen, const char* name,
                 u_int unit, uint32_t num, void* arg, ifvc** out);

// The label requests of the routing socket: this system keeps no labels; both answer 0 and
// leave *out null.
[[nodiscard]] int rxlabel_request(int op, u_int ifl_index, uint32_t label, rxlabel** out);
[[nodiscard]] int txlabel_request(int op, u_int key1, u_int key2, const uint8_t* part, uint32_t value);

void ifvc_attached(ifvc* vc);
void ifvc_detaching(ifvc* vc);
void ifvc_changed(ifvc* vc);
void ifvp_attached(ifvp* vp);
void ifvp_detaching(ifvp* vp);
void ifvp_changed(ifvp* vp);

}  // namespace rk
