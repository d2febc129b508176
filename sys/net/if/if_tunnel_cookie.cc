// Tunnel cookies: per forwarding-engine location a database of 13-bit indexes, from which
// each tunnel unit takes a decapsulation and an encapsulation index. A pair's indexes go
// back to the database when the pair is freed or only half of it could be had, so that
// tunnels coming and going never use up a location's 8191 indexes. Runs at splnet.
#include "kern/errno.h"
#include "kern/spl.h"
#include "kern/systm.h"
#include "net/if/if_tunnel.h"
#include "net/net_request.h"

namespace rk {

ift_pfe_db_entry ift_pfe_db[IF_TUNNEL_PFE_DBS];
u_int ift_pfe_maxused;

namespace {

constexpr uint16_t COOKIE_MASK = IF_TUNNEL_COOKIE_LIMIT - 1;

// The index part of a cookie value.
uint32_t index_of(uint16_t value, uint16_t base) { return static_cast<uint16_t>(value - base) & COOKIE_MASK; }

uint8_t loc_slot(const ifd* d) { return d->ifd_attr[IFDA_PFE_SLOT]; }
uint8_t loc_byte(const ifd* d) { return d->ifd_attr[IFDA_LOC2]; }
uint8_t link_kind(const if_tunnel_ifl* u) { return u->tu_ifl.ifl_link[4]; }

int db_of(const ifd* d) {
    for (u_int i = 0; i < ift_pfe_maxused; i++) {
        const ift_pfe_db_entry& e = ift_pfe_db[i];
        if (e.ipd_uses != 0 && e.ipd_slot == loc_slot(d) && e.ipd_loc2 == loc_byte(d)) return static_cast<int>(i);
    }
    return -1;
}

// On a backup that replicates the master, the master's indexes are repeated.
bool takes_master_indexes() { return net_replicating_backup(); }

// A zeroed cookie and one whose values are just its base hold no indexes.
bool holds_cookies(const if_tunnel_cookie* c) { return c->tc_decap != 0 && c->tc_decap != c->tc_base; }

// One index: allocated, or inserted where the master put it. An index beyond 13 bits goes
// back at once.
int take_index(ift* db, if_tunnel_cookie* c, uint16_t master, uint16_t* idx) {
    int err;
    if (takes_master_indexes()) {
        *idx = master;
        err = ift_insert(db, c, master);
    } else {
        err = ift_alloc(db, c, nullptr, idx, false);
    }
    if (err != 0) return err;
    if (*idx >= IF_TUNNEL_COOKIE_LIMIT) {
        ift_remove(db, *idx);
        return ETOOMANYREFS;
    }
    return 0;
}

uint16_t high_bits(int kind) {
    switch (kind) {
    case 6: return 0xa000;
    case 7: return 0xe000;
    case 8: case 9: return 0xc000;
    case 24: return 0x6000;
    default: panic("if_tunnel_cookie_get funky link type");
    }
}

}  // namespace

int if_tunnel_cookie_init(ifd* d) {
    if (ifd_kind(d) == IFD_KIND_NONE) return 0;
    SplGuard g(splnet);
    int i = db_of(d);
    if (i >= 0) {
        ift_pfe_db[i].ipd_uses++;
        return 0;
    }
    for (u_int k = 0; k < IF_TUNNEL_PFE_DBS; k++) {
        ift_pfe_db_entry& e = ift_pfe_db[k];
        if (e.ipd_uses != 0) continue;
        e.ipd_uses = 1;
        e.ipd_slot = loc_slot(d);
        e.ipd_loc2 = loc_byte(d);
        if (k >= ift_pfe_maxused) ift_pfe_maxused = k + 1;
        return 0;
    }
    return ETOOMANYREFS;
}

void if_tunnel_cookie_release(ifd* d) {
    if (ifd_kind(d) == IFD_KIND_NONE) return;
    SplGuard g(splnet);
    int i = db_of(d);
    if (i < 0) panic("if_tunnel_cookie_release database not present");
    ift_pfe_db_entry& e = ift_pfe_db[i];
    if (--e.ipd_uses == 0) {
        e.ipd_slot = 0;
        e.ipd_loc2 = 0;
    }
}

int if_tunnel_cookie_get(if_tunnel_cookie* c) {
    if (c->tc_ifl == nullptr) panic("%s: ifl not filled in", "if_tunnel_cookie_get");
    if_tunnel_ifl* u = c->tc_ifl;
    if (!takes_master_indexes() && holds_cookies(c)) panic("if_tunnel_cookie_get already has cookie");
    const ifd* d = u->tu_ifl.ifl_dev;
    if (d == nullptr || ifd_kind(d) == IFD_KIND_NONE) {
        c->tc_decap = c->tc_encap = 0;
        return 0;
    }
    SplGuard g(splnet);
    int i = db_of(d);
    if (i < 0) panic("if_tunnel_cookie_get no cookie database");
    ift* db = &ift_pfe_db[i].ipd_cookies;
    int kind = link_kind(u);
    if (kind != 6 && kind != 7 && kind != 8 && kind != 9 && kind != 24)
        panic("%s: funky link type", "if_tunnel_cookie_get");
    uint16_t decap = 0, encap = 0;
    if (int err = take_index(db, c, u->tu_mdecap, &decap)) {
        log(LOG_ERR, "%s Cookie allocation failed. Decap idx %d err %d\n", u->tu_ifl.ifl_dev->ifd_name, decap, err);
        return err;
    }
    if (kind == 6 || kind == 7) {
        if (int err = take_index(db, c, u->tu_mencap, &encap)) {
            log(LOG_ERR, "%s Cookie allocation failed. Encap idx %d err %d\n", u->tu_ifl.ifl_dev->ifd_name, encap,
                err);
            ift_remove(db, decap);  // half a pair is of no use to anyone
            return err;
        }
    } else {
        encap = decap;
    }
    uint16_t hb = high_bits(kind);
    c->tc_decap = static_cast<uint16_t>((decap | hb) + c->tc_base);
    c->tc_encap = static_cast<uint16_t>((encap | hb) + c->tc_base);
    c->tc_db = static_cast<uint16_t>(i);
    return 0;
}

void if_tunnel_cookie_free(if_tunnel_cookie* c) {
    if (c->tc_ifl == nullptr) panic("if_tunnel_cookie_free not filled in");
    if (!holds_cookies(c)) return;
    const ifd* d = c->tc_ifl->tu_ifl.ifl_dev;
    if (d == nullptr || ifd_kind(d) == IFD_KIND_NONE) {
        c->tc_decap = c->tc_encap = c->tc_base;
        return;
    }
    SplGuard g(splnet);
    if (c->tc_db >= ift_pfe_maxused || ift_pfe_db[c->tc_db].ipd_uses == 0) panic("if_tunnel_cookie_free no database");
    ift* db = &ift_pfe_db[c->tc_db].ipd_cookies;
    u_int decap = index_of(c->tc_decap, c->tc_base);
    u_int encap = index_of(c->tc_encap, c->tc_base);
    if (ift_lookup(db, decap) != c) panic("if_tunnel_cookie_free not in table");
    if (c->tc_data != nullptr && c->tc_data->td_rtt.rtt_rt != nullptr) if_tunnel_set_encap_ifl(c);
    ift_remove(db, decap);
    if (encap != decap && ift_lookup(db, encap) == c) ift_remove(db, encap);
    c->tc_decap = c->tc_encap = c->tc_base;
    c->tc_db = 0;
}

void if_tunnel_set_cookies_from_info(if_tunnel_ifl* u) {
    u->tu_mencap = u->tu_mdecap = 0;
    if (!net_replicating_backup()) return;
    net_request* r = net_current_request();
    if (r == nullptr) return;
    // Only the master's requests carry its indexes; anything else keeps zeros.
    if (r->rtcb_addi == nullptr || r->rtcb_type != RTCB_TYPE_REPLICATION) return;
    u->tu_mencap = r->rtcb_addi[0].value;
    u->tu_mdecap = r->rtcb_addi[1].value;
}

u_int if_tunnel_iflinfo(const if_tunnel_cookie* c, if_obj_entry* array, u_int pos) {
    array[pos] = {4, 0, index_of(c->tc_encap, c->tc_base)};
    array[pos + 1] = {4, 1, index_of(c->tc_decap, c->tc_base)};
    return pos + 2;
}

}  // namespace rk
