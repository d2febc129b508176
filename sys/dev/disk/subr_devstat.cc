// Device statistics: registration on the priority-ordered queue, transaction accounting and
// the sysctl export. No lock and no interrupt level of its own (see devstat.h).
#include "dev/disk/devstat.h"

#include "kern/systm.h"
#include "vfs/bio/buf.h"

namespace rk {

devstat_queue device_statq = {nullptr, &device_statq.first};
int devstat_num_devs;
long devstat_generation;
uint32_t devstat_current_devnumber;
int devstat_version = DEVSTAT_VERSION;

namespace {

void queue_insert_after(devstat* c, devstat* ds) {
    ds->dev_links = c->dev_links;
    c->dev_links = ds;
    if (ds->dev_links == nullptr) device_statq.last = &ds->dev_links;
}

void queue_insert_head(devstat* ds) {
    ds->dev_links = device_statq.first;
    device_statq.first = ds;
    if (ds->dev_links == nullptr) device_statq.last = &ds->dev_links;
}

void queue_append(devstat* ds) {
    ds->dev_links = nullptr;
    *device_statq.last = ds;
    device_statq.last = &ds->dev_links;
}

// Behind every record of equal or higher priority, ahead of every lower one.
void queue_insert_sorted(devstat* ds, const char* dev_name, int unit_number) {
    for (devstat* c = device_statq.first; c != nullptr; c = c->dev_links) {
        devstat* n = c->dev_links;
        if (ds->priority <= c->priority && (n == nullptr || ds->priority > n->priority)) {
            queue_insert_after(c, ds);
            return;
        }
        if (ds->priority > c->priority) {
            if (c == device_statq.first) {
                queue_insert_head(ds);
            } else {
                queue_append(ds);
                printf("devstat_add_entry: HELP! sorting problem detected for %s%d\n", dev_name, unit_number);
            }
            return;
        }
    }
}

}  // namespace

void devstat_add_entry(devstat* ds, const char* dev_name, int unit_number, uint32_t block_size, uint32_t flags,
                       uint32_t device_type, uint32_t priority) {
    if (ds == nullptr) return;
    if (devstat_num_devs == 0) device_statq = {nullptr, &device_statq.first};
    devstat_generation++;
    devstat_num_devs++;
    ds->priority = priority;
    if (devstat_num_devs == 1)
        queue_append(ds);
    else
        queue_insert_sorted(ds, dev_name, unit_number);

    ds->device_number = devstat_current_devnumber++;
    ds->unit_number = unit_number;
    strncpy(ds->device_name, dev_name, DEVSTAT_NAME_LEN);
    ds->device_name[DEVSTAT_NAME_LEN - 1] = '\0';
    ds->block_size = block_size;
    ds->flags = flags;
    ds->device_type = device_type;
    getmicrotime(&ds->dev_creation_time);
}

void devstat_remove_entry(devstat* ds) {
    if (ds == nullptr) return;
    devstat** link = &device_statq.first;
    while (*link != nullptr && *link != ds) link = &(*link)->dev_links;
    // Checked before anything changes: a stray call must not corrupt the counts or the links.
    if (*link == nullptr) panic("devstat_remove_entry: %s%d is not registered", ds->device_name, ds->unit_number);
    devstat_generation++;
    devstat_num_devs--;
    *link = ds->dev_links;
    if (device_statq.last == &ds->dev_links) device_statq.last = link;
    ds->dev_links = nullptr;
}

void devstat_start_transaction(devstat* ds) {
    if (ds == nullptr) return;
    if (ds->busy_count == 0) getmicrouptime(&ds->start_time);
    ds->busy_count++;
}

void devstat_end_transaction(devstat* ds, uint32_t bytes, int tag_type, int trans_kind) {
    if (ds == nullptr) return;
    getmicrouptime(&ds->last_comp_time);
    ds->busy_count--;
    switch (trans_kind) {
    case DEVSTAT_READ:
        ds->bytes_read += bytes;
        ds->num_reads++;
        break;
    case DEVSTAT_WRITE:
        ds->bytes_written += bytes;
        ds->num_writes++;
        break;
    case DEVSTAT_FREE:
        ds->bytes_freed += bytes;
        ds->num_frees++;
        break;
    default:
        ds->num_other++;
        break;
    }
    if ((ds->flags & DEVSTAT_NO_ORDERED_TAGS) == 0 && tag_type >= 0 && tag_type < DEVSTAT_TAG_KINDS)
        ds->tag_types[tag_type]++;

    if (ds->busy_count == 0) {
        timeval busy = ds->last_comp_time;
        timevalsub(&busy, &ds->start_time);
        timevaladd(&ds->busy_time, &busy);
    } else if (ds->busy_count < 0) {
        printf("devstat_end_transaction: HELP!! busy_count for %s%d is < 0 (%d)!\n", ds->device_name,
               ds->unit_number, ds->busy_count);
    }
}

void devstat_end_transaction_buf(devstat* ds, const buf* bp) {
    int kind = DEVSTAT_WRITE;
    if (bp->b_flags & B_FREEBUF)
        kind = DEVSTAT_FREE;
    else if (bp->b_flags & B_READ)
        kind = DEVSTAT_READ;
    int tag = (bp->b_flags & B_ORDERED) ? DEVSTAT_TAG_ORDERED : DEVSTAT_TAG_SIMPLE;
    devstat_end_transaction(ds, static_cast<uint32_t>(bp->b_bcount - bp->b_resid), tag, kind);
}

int sysctl_devstat(SYSCTL_HANDLER_ARGS) {
    (void)oidp;
    (void)arg1;
    (void)arg2;
    if (devstat_num_devs == 0) return EINVAL;
    int32_t generation = static_cast<int32_t>(devstat_generation);
    if (int error = SYSCTL_OUT(req, &generation, sizeof generation); error != 0) return error;
    int left = devstat_num_devs;
    for (devstat* ds = device_statq.first; ds != nullptr && left > 0; ds = ds->dev_links, left--) {
        // The link is a kernel address and means nothing outside.
        devstat out = *ds;
        out.dev_links = nullptr;
        if (int error = SYSCTL_OUT(req, &out, sizeof out); error != 0) return error;
    }
    return 0;
}

SYSCTL_NODE(_kern, OID_AUTO, devstat, CTLFLAG_RD, nullptr);
SYSCTL_PROC(_kern_devstat, OID_AUTO, all, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_devstat, "S,devstat");
SYSCTL_LONG(_kern_devstat, OID_AUTO, generation, CTLFLAG_RD, &devstat_generation, 0);
SYSCTL_INT(_kern_devstat, OID_AUTO, numdevs, CTLFLAG_RD, &devstat_num_devs, 0);
SYSCTL_INT(_kern_devstat, OID_AUTO, version, CTLFLAG_RD, &devstat_version, 0);

}  // namespace rk
