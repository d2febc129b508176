// ATA RAID "ar": arrays a Promise or HighPoint controller's BIOS wrote onto its disks,
// assembled member by member into the 8-slot table. The metadata is whatever the disk holds:
// every count, disk number, array number and shift is checked before it indexes a slot or
// sizes an interleave, and a member that does not fit the array it names is not taken.
#include "dev/ata/ata_raid.h"
#include "kern/kernel.h"
#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int AR_MAX_SHIFT = 16;  // 32 MB interleave: more is no controller's

ar_softc* ar_slot(ar_world* w, int i) {
    if (w->table[i] == nullptr) {
        auto* rdp = static_cast<ar_softc*>(malloc(sizeof(ar_softc), M_AR, M_NOWAIT | M_ZERO));
        if (rdp == nullptr) {
            printf("ar: failed to allocate raid config storage\n");
            return nullptr;
        }
        new (rdp) ar_softc{};
        w->table[i] = rdp;
    }
    return w->table[i];
}

int count_of(ad_softc* const* disks) {
    int n = 0;
    for (int i = 0; i < AR_MAX_DISKS; i++) n += disks[i] != nullptr;
    return n;
}

// Takes adp into slot index of side; false when the slot is out of range or taken.
bool take(ad_softc** side, int index, ad_softc* adp) {
    if (index < 0 || index >= AR_MAX_DISKS || side[index] != nullptr) return false;
    side[index] = adp;
    return true;
}

void count_members(ar_softc* rdp) {
    rdp->num_subdisks = count_of(rdp->subdisk);
    rdp->num_mirrordisks = count_of(rdp->mirrordisk);
}

}  // namespace

uint32_t ar_promise_lba(uint32_t total, uint32_t heads, uint32_t sectors) {
    const uint64_t per_cyl = static_cast<uint64_t>(heads) * sectors;
    if (per_cyl == 0 || total / per_cyl == 0) return 0;
    return static_cast<uint32_t>(total / per_cyl * per_cyl - sectors);
}

int ar_highpoint_conf(ar_world* w, ad_softc* adp) {
    highpoint_conf info;
    if (w->read(adp, HPT_LBA, sizeof info, &info) != 0) {
        if (bootverbose) printf("HighPoint read conf failed\n");
        return 1;
    }
    if (info.magic != HPT_MAGIC) {
        if (bootverbose) printf("HighPoint check1 failed\n");
        return 1;
    }
    const int width = info.array_width;
    const bool mirror_pair = info.type == HPT_T_RAID1 || (info.type == HPT_T_RAID0 && (info.order & 3) == 1);
    if (width < 1 || width > AR_MAX_DISKS || (!mirror_pair && info.disk_number >= width) ||
        info.stripe_shift > AR_MAX_SHIFT) {
        printf("HighPoint array of %d disks, disk %d, shift %d refused\n", width, info.disk_number,
               info.stripe_shift);
        return 1;
    }
    const uint32_t order = info.order & 3;
    int kind;
    if (info.type == HPT_T_RAID0 && order == 0) kind = AR_F_RAID0;
    else if (info.type == HPT_T_RAID0 && order >= 2) kind = AR_F_RAID0 | AR_F_RAID1;
    else if (mirror_pair) kind = AR_F_RAID1;
    else if (info.type == HPT_T_SPAN) kind = AR_F_SPAN;
    else {
        printf("HighPoint unknown RAID type 0x%02x\n", info.type);
        return 1;
    }
    const bool second_set = kind == (AR_F_RAID0 | AR_F_RAID1) && order == 3;
    for (int i = 0; i < AR_MAX_ARRAYS; i++) {
        ar_softc* rdp = ar_slot(w, i);
        if (rdp == nullptr) return 1;
        if (rdp->flags & AR_F_READY) continue;
        if (rdp->flags != 0 && (rdp->flags & ~AR_F_READY) != kind) continue;
        if (second_set) {
            if (rdp->magic_1 != 0 && rdp->magic_1 != info.magic_1) continue;
        } else if (rdp->magic_0 != 0 && rdp->magic_0 != info.magic_0) {
            continue;
        }
        bool taken;
        int need;
        if (kind == AR_F_RAID1) {
            taken = info.disk_number == 0 ? take(rdp->subdisk, 0, adp) : take(rdp->mirrordisk, 0, adp);
            need = 2 * width;
        } else if (second_set) {
            taken = take(rdp->mirrordisk, info.disk_number, adp);
            need = 2 * width;
        } else {
            taken = take(rdp->subdisk, info.disk_number, adp);
            need = kind == AR_F_SPAN || kind == AR_F_RAID0 ? width : 2 * width;
        }
        // The slot already has this member: another disk claiming it belongs nowhere.
        if (!taken) return 1;
        if (second_set) rdp->magic_1 = info.magic_1;
        else rdp->magic_0 = info.magic_0;
        if (kind == (AR_F_RAID0 | AR_F_RAID1) && !second_set) rdp->magic_1 = info.magic_1;
        rdp->flags = kind;
        if (kind & AR_F_RAID0) rdp->interleave = 1 << info.stripe_shift;
        count_members(rdp);
        if (rdp->num_subdisks + rdp->num_mirrordisks == need) {
            if (info.total_secs < 9u * static_cast<uint32_t>(rdp->num_subdisks) + 9u) {
                printf("HighPoint array of %u sectors refused\n", info.total_secs);
                return 0;
            }
            rdp->flags |= AR_F_READY;
            rdp->lun = i;
            rdp->heads = 255;
            rdp->sectors = 63;
            rdp->cylinders = (info.total_secs - 9) / 16065;
            rdp->total_secs = info.total_secs - 9 * static_cast<uint32_t>(rdp->num_subdisks);
            rdp->reserved = 10;
            rdp->offset = 10;
            if (w->attach != nullptr) w->attach(rdp);
        }
        return 0;
    }
    return 1;
}

int ar_promise_conf(ar_world* w, ad_softc* adp, uint32_t heads, uint32_t sectors, uint32_t total) {
    const uint32_t lba = ar_promise_lba(total, heads, sectors);
    if (lba == 0) return 1;
    auto* info = static_cast<promise_conf*>(malloc(sizeof(promise_conf), M_AR, M_NOWAIT));
    if (info == nullptr) return 1;
    int result = 1;
    do {
        if (w->read(adp, lba, sizeof *info, info) != 0) {
            if (bootverbose) printf("Promise read conf failed\n");
            break;
        }
        if (memcmp(info->magic, PR_MAGIC, sizeof PR_MAGIC) != 0) {
            if (bootverbose) printf("Promise check1 failed\n");
            break;
        }
        uint32_t sum = 0;
        const auto* words = reinterpret_cast<const uint32_t*>(info);
        for (int i = 0; i < 511; i++) sum += words[i];
        if (sum != info->checksum) {
            if (bootverbose) printf("Promise check2 failed\n");
            break;
        }
        if (info->flags != PR_F_CONFIGURED || (info->status & (PR_S_DEFINED | PR_S_ONLINE)) !=
                                                  (PR_S_DEFINED | PR_S_ONLINE))
            break;
        const int array = info->array_number, width = info->array_width, disks = info->total_disks;
        const int number = info->disk_number;
        if (array >= AR_MAX_ARRAYS || width < 1 || width > AR_MAX_DISKS || disks < width ||
            disks > 2 * AR_MAX_DISKS || number < 0 || number >= disks || info->stripe_shift > AR_MAX_SHIFT) {
            printf("Promise array %d of %d/%d disks, disk %d refused\n", array, width, disks, number);
            break;
        }
        int kind;
        if (info->type == PR_T_STRIPE) kind = AR_F_RAID0;
        else if (info->type == PR_T_MIRROR) kind = AR_F_RAID1;
        else if (info->type == PR_T_SPAN) kind = AR_F_SPAN;
        else {
            printf("Promise unknown RAID type 0x%02x\n", info->type);
            break;
        }
        const uint32_t id = w->chip_id(adp) | static_cast<uint32_t>(array) << 16;
        ar_softc* rdp = ar_slot(w, array);
        if (rdp == nullptr) break;
        if ((rdp->magic_0 != 0 && rdp->magic_0 != id) || (rdp->flags & AR_F_READY)) break;
        if (rdp->flags != 0 && (rdp->flags & kind) != kind) break;
        if (!(number < width ? take(rdp->subdisk, number, adp) : take(rdp->mirrordisk, number - width, adp)))
            break;
        rdp->magic_0 = id;
        rdp->flags |= kind;
        if (kind == AR_F_RAID0) rdp->interleave = 1 << info->stripe_shift;
        count_members(rdp);
        if (rdp->num_subdisks > 1 && !(rdp->flags & AR_F_SPAN)) {
            rdp->flags |= AR_F_RAID0;
            if (rdp->interleave == 0) rdp->interleave = 1 << info->stripe_shift;
        }
        if (rdp->num_mirrordisks > 0) rdp->flags |= AR_F_RAID1;
        result = 0;
        if (rdp->num_subdisks + rdp->num_mirrordisks == disks) {
            rdp->flags |= AR_F_READY;
            rdp->lun = array;
            rdp->heads = static_cast<uint16_t>(info->heads + 1);
            rdp->sectors = info->sectors;
            rdp->cylinders = static_cast<uint32_t>(info->cylinders) + 1;
            rdp->total_secs = info->total_secs;
            rdp->reserved = 63;
            rdp->offset = 0;
            if (w->attach != nullptr) w->attach(rdp);
        }
    } while (false);
    free(info, M_AR);
    return result;
}

bool ar_split(ar_softc* rdp, uint32_t lba, uint32_t count, bool read, uint32_t (*member_total)(ad_softc*),
              ar_piece* out) {
    ar_piece p{0, 0, lba, count};
    if (rdp->flags & AR_F_SPAN) {
        for (;;) {
            if (p.member >= rdp->num_subdisks || rdp->subdisk[p.member] == nullptr) return false;
            const uint32_t total = member_total(rdp->subdisk[p.member]);
            const uint32_t usable = total > rdp->reserved ? total - rdp->reserved : 0;
            if (p.lba < usable) {
                if (p.count > usable - p.lba) p.count = usable - p.lba;
                break;
            }
            p.lba -= usable;
            p.member++;
        }
    } else if (rdp->flags & AR_F_RAID0) {
        if (rdp->interleave <= 0 || rdp->num_subdisks <= 0) return false;
        const uint32_t il = static_cast<uint32_t>(rdp->interleave);
        const uint32_t stripe = lba / il, offset = lba % il;
        p.member = static_cast<int>(stripe % static_cast<uint32_t>(rdp->num_subdisks));
        p.lba = stripe / static_cast<uint32_t>(rdp->num_subdisks) * il + offset;
        if (p.count > il - offset) p.count = il - offset;
    } else if (!(rdp->flags & AR_F_RAID1)) {
        return false;
    }
    if (rdp->subdisk[p.member] == nullptr) return false;
    if (p.member != 0) p.lba += rdp->offset;
    if (read && (rdp->flags & AR_F_RAID1) && rdp->mirrordisk[p.member] != nullptr) {
        int32_t& last = rdp->last_lba[p.member][rdp->last_disk];
        const int64_t distance = static_cast<int64_t>(p.lba) - last;
        if (distance > 100 || distance < -100) {
            rdp->last_disk ^= 1;
            rdp->last_lba[p.member][rdp->last_disk] = static_cast<int32_t>(p.lba);
        }
        p.side = rdp->last_disk;
    }
    *out = p;
    return true;
}

}  // namespace rk
