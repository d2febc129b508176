// Name tables: names the routing daemon chooses, mapped to small indexes (route classes:
// table 1 source classes, table 2 destination classes). Entries travel as message type 28,
// are reported to listener group 21 and replicate as entry type 8; an index is reused only
// after every replication client has seen its entry go.
#pragma once

#include "kern/types.h"
#include "net/route/patricia.h"
#include "netrtsock/msg/rtsock_rtmsg.h"

namespace rk {

struct ifstate;
struct rtcb;

constexpr int NTBL_TABLES = 2;
constexpr int NTBL_NAMELEN = 64;  // 63 characters and the terminating zero
constexpr int NTBL_MSG_LEN = 32;

// Each tree's key follows its node.
struct ntbl_entry {
    patricia_node ne_name_node;
    char ne_name[NTBL_NAMELEN];
    patricia_node ne_index_node;
    uint8_t ne_index_key[2];  // big-endian: the index tree orders by number
    uint16_t ne_index;
    uint16_t ne_datalen;
    ifstate* ne_ifstate;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(offsetof(ntbl_entry, ne_name) == offsetof(ntbl_entry, ne_name_node) + sizeof(patricia_node) &&
              offsetof(ntbl_entry, ne_index_key) == offsetof(ntbl_entry, ne_index_node) + sizeof(patricia_node));

// Type 28: the entry after the header's fixed part.
struct rts_ntblmsg {
    rts_mhead h;
    uint8_t zero16[8];
    uint16_t index;
    uint8_t table;
    uint8_t namelen;  // with its terminating zero; 0: no name
    uint16_t datalen;
    uint16_t zero30;
};
static_assert(sizeof(rts_ntblmsg) == NTBL_MSG_LEN);
static_assert(offsetof(rts_ntblmsg, index) == 24 && offsetof(rts_ntblmsg, datalen) == 28);

// Ops 1 add, 3 delete, 4 get, 5 getnext. *namelen counts the terminating zero.
[[nodiscard]] int ntbl_request(int op, int table, uint16_t* index, uint8_t* namelen, const char** name,
                               uint16_t* datalen, const uint8_t** data);
// The next entry in name order after `after` (null: the first); null for a table never used.
ntbl_entry* ntbl_find(int table, ntbl_entry* after);
ifstate* ntbl_get_ifstate(int table, u_int index);
void ntbl_bucket_index_return(int table, u_int index, const char* name);

int rts_ntblmlen(int namelen, int datalen);
int rts_ntblmput(int op, uint32_t seq, int table, u_int index, const char* name, int datalen, const uint8_t* data,
                 mbuf* m);
int rts_ntblmproc(mbuf* m, mbuf** reply, rtcb* cb);

// Listener group 21: route-class names as they come and go.
using rts_rtclass_fn = int (*)(void* cookie, int op, int table, ntbl_entry* e);
int rts_rtclass_register(int remove, rts_rtclass_fn fn, void* cookie);
int rts_rtclass_report(int op, int table, ntbl_entry* e);
int rts_group_rtclass(int rm, void* ck);
extern int rts_rtclasslisteners;

void rts_ntbl_ifstate_init(void*);
void rts_ntbl_proc_init();

}  // namespace rk
