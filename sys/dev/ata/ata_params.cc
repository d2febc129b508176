// IDENTIFY data, mode codes, geometry and task-file arithmetic of the ATA drivers.
#include "dev/ata/ata_params.h"
#include "kern/systm.h"

namespace rk {

void btrim(char* buf, int len) {
    for (int i = 0; i < len; i++)
        if (buf[i] == '\0') buf[i] = ' ';
    for (int i = len - 1; i >= 0 && buf[i] == ' '; i--) buf[i] = '\0';
}

void bpack(const char* src, char* dst, int len) {
    int j = 0;
    bool blank = true;  // drops leading blanks as well
    for (int i = 0; i < len && src[i] != '\0'; i++) {
        if (src[i] == ' ') {
            if (!blank) dst[j++] = ' ';
            blank = true;
        } else {
            dst[j++] = src[i];
            blank = false;
        }
    }
    if (j > 0 && dst[j - 1] == ' ') j--;
    while (j < len) dst[j++] = '\0';
}

void bswap(char* buf, int len) {
    for (int i = 0; i + 1 < len; i += 2) {
        char c = buf[i];
        buf[i] = buf[i + 1];
        buf[i + 1] = c;
    }
}

void ata_fix_identify(ata_params* ap, bool atapi) {
    bool nec_or_mitsumi = (ap->model[0] == 'N' && ap->model[1] == 'E') || (ap->model[0] == 'F' && ap->model[1] == 'X');
    if (!atapi || !nec_or_mitsumi) bswap(ap->model, sizeof ap->model);
    char tmp[sizeof ap->model];
    btrim(ap->model, sizeof ap->model);
    bpack(ap->model, tmp, sizeof tmp);
    memcpy(ap->model, tmp, sizeof tmp);
    bswap(ap->revision, sizeof ap->revision);
    btrim(ap->revision, sizeof ap->revision);
    bpack(ap->revision, tmp, sizeof ap->revision);
    memcpy(ap->revision, tmp, sizeof ap->revision);
}

int ata_pmode(const ata_params* ap) {
    if (ap->atavalid & ATA_FLAG_64_70) {
        if (ap->apiomodes & 2) return 4;
        if (ap->apiomodes & 1) return 3;
    }
    if (ap->opiomode <= 2) return ap->opiomode;
    return -1;
}

int ata_wmode(const ata_params* ap) {
    if (ap->wdmamodes & 4) return 2;
    if (ap->wdmamodes & 2) return 1;
    if (ap->wdmamodes & 1) return 0;
    return -1;
}

int ata_umode(const ata_params* ap) {
    if (ap->atavalid & ATA_FLAG_88)
        for (int m = 5; m >= 0; m--)
            if (ap->udmamodes & (1 << m)) return m;
    return -1;
}

int ata_pio2mode(int pio) { return pio >= 0 && pio <= 4 ? ATA_PIO0 + pio : ATA_PIO0; }

const char* ata_mode2str(int mode) {
    switch (mode) {
    case ATA_BIOSPIO: return "BIOSPIO";
    case ATA_PIO0: return "PIO0";
    case ATA_PIO0 + 1: return "PIO1";
    case ATA_PIO0 + 2: return "PIO2";
    case ATA_PIO0 + 3: return "PIO3";
    case ATA_PIO4: return "PIO4";
    case ATA_DMA: return "BIOSDMA";
    case ATA_WDMA2: return "WDMA2";
    case ATA_UDMA2: return "UDMA33";
    case ATA_UDMA4: return "UDMA66";
    case ATA_UDMA5: return "UDMA100";
    default: return "???";
    }
}

int ad_version(uint16_t versmajor) {
    if (versmajor == 0 || versmajor == 0xffff) return 0;
    for (int bit = 15; bit >= 0; bit--)
        if (versmajor & (1u << bit)) return bit;
    return 0;
}

ad_geometry ad_geometry_of(const ata_params* ap) {
    ad_geometry g{};
    g.heads = static_cast<uint8_t>(ap->heads);
    g.sectors = static_cast<uint8_t>(ap->sectors);
    g.cylinders = ap->cylinders;
    g.lba = (ap->atavalid & ATA_FLAG_54_58) != 0 && ap->lbasize != 0;
    // The geometry rounds down to whole cylinders and leaves the tail of the drive out: the
    // LBA count is the drive's own capacity.
    g.total = g.lba ? ap->lbasize : static_cast<uint32_t>(ap->cylinders) * g.heads * g.sectors;
    return g;
}

int ad_secsperint(const ata_params* ap) {
    int n = static_cast<int8_t>(ap->nsecperint);
    if (n >= 16) return 16;
    return n <= 0 ? 1 : n;
}

ata_address ad_address(uint32_t block, const ad_geometry& g) {
    ata_address a{};
    if (g.lba) {
        a.sector = static_cast<uint8_t>(block & 0xff);
        a.cylinder = static_cast<uint16_t>((block >> 8) & 0xffff);
        a.head = static_cast<uint8_t>(((block >> 24) & 0xf) | 0x40);
        return a;
    }
    uint32_t per_cyl = static_cast<uint32_t>(g.heads) * g.sectors;
    if (per_cyl == 0) return a;
    a.cylinder = static_cast<uint16_t>(block / per_cyl);
    a.head = static_cast<uint8_t>((block % per_cyl) / g.sectors);
    a.sector = static_cast<uint8_t>(block % g.sectors + 1);
    return a;
}

int ad_count(uint32_t bytes) {
    uint32_t n = (bytes + 511) / 512;
    return n > 256 ? 256 : static_cast<int>(n);
}

uint8_t ad_command(bool read, bool dma, uint32_t piece) {
    if (dma) return read ? ATA_C_READ_DMA : ATA_C_WRITE_DMA;
    if (piece > 512) return read ? ATA_C_READ_MUL : ATA_C_WRITE_MUL;
    return read ? ATA_C_READ : ATA_C_WRITE;
}

piix_timing piix_slave_timings_on(piix_timing t) {
    if (t.r40 & 0x4000) return t;
    t.r44 = static_cast<uint8_t>((t.r44 & ~0x0f) | ((t.r40 & 0x3000) >> 10) | ((t.r40 & 0x300) >> 8));
    if (!(t.r40 & 0x40000000))
        t.r44 = static_cast<uint8_t>((t.r44 & ~0xf0) | ((t.r40 & 0x30000000) >> 22) | ((t.r40 & 0x3000000) >> 20));
    t.r40 |= 0x40004000;
    return t;
}

piix_timing piix_wdma2(piix_timing t, int devno) {
    const int shift40 = (devno >> 1) * 16, shift44 = (devno >> 1) * 4;
    if (!(devno & 1)) {
        t.r40 = (t.r40 & ~(0x330fu << shift40)) | (0x2307u << shift40);
    } else {
        t.r40 = (t.r40 & ~(0xf0u << shift40)) | (0x70u << shift40);
        t.r44 = static_cast<uint8_t>((t.r44 & ~(0x0f << shift44)) | (0x0b << shift44));
    }
    return t;
}

}  // namespace rk
