// What the routing socket offers a loadable IPsec module: replication of its security
// associations to asynchronous clients (replication type 25, message type 44) and the
// certificate-reply report to listener group 17 (message type 48). No such module is part of
// this system; the module calls the producers and the report function below.
#pragma once

#include "kern/types.h"
#include "net/net_notify.h"
#include "netrtsock/msg/rtsock_sadb.h"

namespace rk {

struct iff;
struct ifstate;
struct ifstate_handle;

constexpr int IFS_KIND_SADB = 25;
constexpr int SADB_NAME_MAX = 128;      // bytes of the record's name, its zero included
constexpr int SADB_TEXT1_LEN = 64, SADB_TEXT2_LEN = 62, SADB_ADDR_LEN = 16;
constexpr int SADB_IDENT_NAME = 32;     // name characters an SA's identity keeps

// A security association as the module hands it over. Key blocks: {u16, u16 bits} and the
// key ((bits / 8) + 4 bytes); the data block: a u32 byte count, then the data; addresses:
// address items whose first byte is their length.
struct sadb_sa {
    char sa_name[SADB_NAME_MAX];
    iff* sa_family;             // the family the SA is bound to, or null
    uint16_t sa_index;
    uint16_t sa_value1;
    uint16_t sa_value2;
    uint8_t sa_value3;
    uint8_t sa_value4;
    uint16_t sa_value5;
    char sa_text1[SADB_TEXT1_LEN];
    char sa_text2[SADB_TEXT2_LEN];
    uint8_t sa_value6;
    uint8_t sa_value7;
    uint8_t sa_value8;
    uint8_t sa_value9;
    uint8_t sa_direction;
    uint32_t sa_spi;
    uint32_t sa_value10;
    const uint8_t* sa_key1;
    const uint8_t* sa_key2;
    const uint8_t* sa_data;
    uint32_t sa_value11;
    uint8_t sa_addr1[SADB_ADDR_LEN];
    uint8_t sa_addr2[SADB_ADDR_LEN];
    ifstate* sa_ifstate;        // the replication entry, the engine's
};

// What a delete needs once the SA is gone.
struct sadb_del_ident {
    uint32_t spi;
    uint32_t value10;
    uint16_t index;
    uint8_t direction;
    uint8_t value7;
    uint8_t value9;
    uint8_t reserved13;
    uint16_t dev_index;
    uint8_t slot;
    uint8_t reserved17;
    uint16_t unit_index;
    uint8_t addr1[SADB_ADDR_LEN];
    uint8_t addr2[SADB_ADDR_LEN];
    char name[SADB_IDENT_NAME];
    uint32_t zero84;
};
static_assert(sizeof(sadb_del_ident) == 88 && offsetof(sadb_del_ident, addr1) == 20 &&
              offsetof(sadb_del_ident, name) == 52);

// The identity block a replication query gets (ifstate_info).
struct sadb_identity {
    uint16_t dev_index;
    uint16_t unit_index;
    uint16_t entry_word;
    uint16_t reserved6;
    uint32_t spi;
    uint32_t value10;
    uint16_t index;
    uint8_t direction;
    uint8_t value7;
    char name[SADB_IDENT_NAME];
    uint32_t reserved52;
};
static_assert(sizeof(sadb_identity) == 56 && offsetof(sadb_identity, name) == 20);

// Type-44 message of an SA: its length (0 when the SA's parts cannot travel in one message)
// and writer. The index-information flag is always 0 here.
int rts_sadbmlen(const sadb_sa* sa, int addi);
int rts_sadbmput(int op, uint32_t seq, const sadb_sa* sa, mbuf* m, int addi);
int rts_sadbdelmlen(const sadb_del_ident* id);
int rts_sadbdelmput(const sadb_del_ident* id, mbuf* m);
sadb_del_ident* rts_sadb_alloc_del_ident(const sadb_sa* sa);

// Producers, called by the module: creation, change (flags bit 0: the SA's previous identity
// is gone; bit 1: any other change) and removal.
void rts_sadb_ifstate_attach(sadb_sa* sa);
void rts_sadb_ifstate_change(sadb_sa* sa, uint32_t flags);
void rts_sadb_ifstate_detach(sadb_sa* sa);
void rts_ipsec_ifstate_init(void*);

// Certificate replies (group 17): only op 1 is reported; with build flag 0 the listeners'
// counters advance and nothing is delivered.
using rts_pkcsreply_fn = int (*)(void* cookie, int op, uint32_t value, int build);
extern rts_reporter<rts_pkcsreply_fn> rts_pkcsreplyreporters[RTS_MAX_REPORTERS];
extern int rts_pkcsreplylisteners;
int rts_pkcsreplyregister(int remove, rts_pkcsreply_fn fn, void* cookie);
int rts_pkcsreplyreporter(void* cookie, int op, uint32_t value, int build);
int rts_pkcsreplyreport(int op, uint32_t value, int build);

// The reply record the module's value travels in; the message carries its second word.
struct pkcs_reply_rec {
    uint32_t words[29];
};
static_assert(sizeof(pkcs_reply_rec) == 116);
int rts_pkcsreplymlen(uint32_t value, int build, pkcs_reply_rec* rec);
int rts_pkcsreplymput(int op, uint32_t value, const pkcs_reply_rec* rec, mbuf* m);

}  // namespace rk
