// The records of the ATAPI block drivers: the removable disk "afd" and the CD-ROM "acd".
#pragma once

#include "dev/ata/atapi_all.h"
#include "dev/disk/diskslice.h"
#include "kern/conf/conf.h"

namespace rk {

struct afd_softc {
    atapi_softc* device;
    int lun;
    uint32_t transfer_limit;  // sectors per packet, 0 none
    disk_queue queue;
    uint8_t header[8];        // MODE SENSE: medium type at 2, write-protect in bit 7 of 3
    uint16_t transfer_rate;   // the flexible-disk page, host order
    uint8_t heads;
    uint8_t sectors;
    uint16_t sector_size;
    uint16_t cylinders;
    disk disk;
    devstat stats;
    specinfo* dev;
    buf* current;             // the buffer whose pieces are in flight
    int pieces;               // of it, not yet done
    bool queued_all;
};

// The driver record behind any partition's node: the whole disk's.
inline void* disk_driver_of(specinfo* dev) {
    specinfo* whole = dkmodpart_whole(dev);
    return whole != nullptr && whole->si_drv1 != nullptr ? whole->si_drv1 : dev->si_drv1;
}

// The buffer in flight done: statistics, then biodone.
void afd_complete(afd_softc* fdp);
// The attach line (with a verbose boot: the drive, geometry, rate and medium lines).
void afd_describe(afd_softc* fdp);

struct acd_softc {
    atapi_softc* device;
    int lun;
    disk_queue queue;
    uint32_t blocks;          // 2048-byte sectors of the medium, from READ CAPACITY
    disk disk;
    devstat stats;
    specinfo* dev;
    buf* current;
};

}  // namespace rk
