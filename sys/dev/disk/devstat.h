// Per-device I/O statistics: the record a block driver embeds in its unit, the global queue
// of registered records (descending priority) and its export "kern.devstat.all". The record
// is read by user space as it lies here, so its layout is fixed. No lock: a driver serialises
// its own start and end calls, registration runs at attach and detach, and a reader compares
// the generation before and after a read.
#pragma once

#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/types.h"

namespace rk {

struct buf;

constexpr int DEVSTAT_VERSION = 4;  // the record layout's version
constexpr size_t DEVSTAT_NAME_LEN = 16;

// Transaction kinds of devstat_end_transaction.
enum devstat_trans_flags : int {
    DEVSTAT_NO_DATA = 0, DEVSTAT_READ = 1, DEVSTAT_WRITE = 2, DEVSTAT_FREE = 3,
};

// Tag kinds: 0-2 index the tag counters; a request without a tag is never counted.
enum devstat_tag_type : int {
    DEVSTAT_TAG_SIMPLE = 0, DEVSTAT_TAG_HEAD = 1, DEVSTAT_TAG_ORDERED = 2, DEVSTAT_TAG_NONE = 3,
};
constexpr int DEVSTAT_TAG_KINDS = 3;

// Record flags.
constexpr uint32_t DEVSTAT_NO_ORDERED_TAGS = 0x2;  // do not count tag kinds

struct devstat {
    devstat* dev_links;  // next on the queue; exported as 0
    uint32_t device_number;
    char device_name[DEVSTAT_NAME_LEN];
    int32_t unit_number;
    uint64_t bytes_read;
    uint64_t bytes_written;
    uint64_t bytes_freed;
    uint64_t num_reads;
    uint64_t num_writes;
    uint64_t num_frees;
    uint64_t num_other;
    int32_t busy_count;
    uint32_t block_size;
    uint64_t tag_types[DEVSTAT_TAG_KINDS];
    timeval dev_creation_time;  // wall clock
    timeval busy_time;
    timeval start_time;      // uptime at the start of the current busy period
    timeval last_comp_time;  // uptime at the last completion
    uint32_t flags;
    uint32_t device_type;  // opaque here: the user-space readers give it a meaning
    uint32_t priority;     // orders the queue
};
static_assert(sizeof(void*) != 4 || sizeof(devstat) == 160, "user space reads kern.devstat.all");
static_assert(offsetof(devstat, device_number) == 4);
static_assert(offsetof(devstat, device_name) == 8);
static_assert(offsetof(devstat, unit_number) == 24);
static_assert(offsetof(devstat, bytes_read) == 28);
static_assert(offsetof(devstat, num_reads) == 52);
static_assert(offsetof(devstat, num_other) == 76);
static_assert(offsetof(devstat, busy_count) == 84);
static_assert(offsetof(devstat, block_size) == 88);
static_assert(offsetof(devstat, tag_types) == 92);
static_assert(offsetof(devstat, dev_creation_time) == 116);
static_assert(offsetof(devstat, busy_time) == 124);
static_assert(offsetof(devstat, start_time) == 132);
static_assert(offsetof(devstat, last_comp_time) == 140);
static_assert(offsetof(devstat, flags) == 148);
static_assert(offsetof(devstat, device_type) == 152);
static_assert(offsetof(devstat, priority) == 156);

// The registered records: last addresses the last record's link, or first when empty.
struct devstat_queue {
    devstat* first;
    devstat** last;
};

extern devstat_queue device_statq;
extern int devstat_num_devs;
extern long devstat_generation;  // changes on every registration and removal
extern uint32_t devstat_current_devnumber;
extern int devstat_version;

// Registration of a zeroed record the driver owns; a null record is ignored by every call.
void devstat_add_entry(devstat* ds, const char* dev_name, int unit_number, uint32_t block_size, uint32_t flags,
                       uint32_t device_type, uint32_t priority);
void devstat_remove_entry(devstat* ds);

// Accounting of one transaction: issued, then completed with its byte count and kinds.
void devstat_start_transaction(devstat* ds);
void devstat_end_transaction(devstat* ds, uint32_t bytes, int tag_type, int trans_kind);
void devstat_end_transaction_buf(devstat* ds, const buf* bp);

// kern.devstat.all: the generation (4 bytes), then every record in queue order.
int sysctl_devstat(SYSCTL_HANDLER_ARGS);

}  // namespace rk
