// The ATAPI layer: packet requests on the channel's ATAPI queue, the PACKET protocol run phase
// by phase from the channel interrupt, sense data fetched after a failure and mapped to an
// errno, and time-outs retried through a channel reset with a fall-back to PIO.
#include "dev/ata/atapi_all.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/sched/kern_synch.h"
#include "kern/shutdown/shutdown.h"
#include "kern/spl.h"
#include "kern/systm.h"

namespace rk {

namespace {

const ata_params* params_of(atapi_softc* atp) {
    return atp->controller->dev_param[ata_dev_index(atp->unit)];
}

void atapi_timeout(void* arg);

// IDENTIFY word 49 bit 8: the device can do DMA.
bool dma_capable(const ata_params* ap) { return (reinterpret_cast<const uint8_t*>(ap)[99] & 1) != 0; }

void finish(atapi_request* req) {
    if (req->callback == nullptr) {
        wakeup(req);
    } else if (req->callback(req) == 0) {
        free(req, M_ATAPI);
    }
}

// Moves one data-phase piece; length: what the device offers (the cylinder registers).
void atapi_move(atapi_request* req, bool in) {
    ata_softc* sc = req->device->controller;
    uint32_t length = ata_inb(sc, ATA_CYL_LSB) | static_cast<uint32_t>(ata_inb(sc, ATA_CYL_MSB)) << 8;
    uint32_t size = length < req->bytecount ? length : req->bytecount;
    caddr_t p = req->data + req->donecount;
    if (!(sc->flags & ATA_USE_16BIT) && size % 4 == 0) {
        if (in) ata_ports.in32s(sc->ioaddr + ATA_DATA, p, size / 4);
        else ata_ports.out32s(sc->ioaddr + ATA_DATA, p, size / 4);
    } else {
        if (in) ata_ports.in16s(sc->ioaddr + ATA_DATA, p, size / 2);
        else ata_ports.out16s(sc->ioaddr + ATA_DATA, p, size / 2);
        if (size & 1) {
            // The odd last byte travels in a word of its own; the buffer gets only the byte.
            uint16_t w = 0;
            if (in) {
                ata_ports.in16s(sc->ioaddr + ATA_DATA, &w, 1);
                p[size - 1] = static_cast<char>(w & 0xff);
            } else {
                w = static_cast<uint8_t>(p[size - 1]);
                ata_ports.out16s(sc->ioaddr + ATA_DATA, &w, 1);
            }
        }
    }
    uint32_t moved = (size + 1) & ~1u;
    if (length > moved) {
        printf(in ? "%s: read data overrun %d/%d\n" : "%s: write data underrun %d/%d\n", req->device->name,
               static_cast<int>(length), static_cast<int>(size));
        uint16_t w = 0;
        for (uint32_t i = moved; i < length; i += 2) {
            if (in) ata_ports.in16s(sc->ioaddr + ATA_DATA, &w, 1);
            else ata_ports.out16s(sc->ioaddr + ATA_DATA, &w, 1);
        }
    }
    req->bytecount -= size;
    req->donecount += size;
}

void write_packet(atapi_request* req) {
    ata_softc* sc = req->device->controller;
    ata_ports.out16s(sc->ioaddr + ATA_DATA, req->ccb, static_cast<u_int>(req->ccbsize / 2));
}

void atapi_timeout(void* arg) {
    auto* req = static_cast<atapi_request*>(arg);
    atapi_softc* atp = req->device;
    ata_softc* sc = atp->controller;
    intrmask_t s = splbio();
    sc->atapi_running = nullptr;
    printf("%s: %s command timeout - resetting\n", atp->name, atapi_cmd2str(atp->cmd));
    if (req->flags & ATPR_F_DMA_USED) {
        (void)ata_dmadone(sc);
        if (req->retries == 3) {
            const ata_params* ap = params_of(atp);
            ata_dmainit(sc, atp->unit, ap != nullptr && ata_pmode(ap) >= 0 ? ata_pmode(ap) : 0, -1, -1);
            printf("%s: trying fallback to PIO mode\n", atp->name);
            req->retries = 0;
        }
    }
    if (req->retries++ < 3) {
        sc->atapi_queue.insert_head(req);
    } else {
        req->error = 0xf4;
        req->result = EIO;
        finish(req);
    }
    ata_reinit_polling(sc);
    splx(s);
}

}  // namespace

const char* atapi_type(int type) {
    switch (type) {
    case ATAPI_TYPE_DIRECT: return "floppy";
    case ATAPI_TYPE_TAPE: return "tape";
    case ATAPI_TYPE_CDROM: return "CDROM";
    case ATAPI_TYPE_OPTICAL: return "optical";
    default: return "Unknown";
    }
}

void atapi_attach(ata_softc* sc, int drive) {
    auto* atp = static_cast<atapi_softc*>(malloc(sizeof(atapi_softc), M_ATAPI, M_NOWAIT | M_ZERO));
    if (atp == nullptr) {
        ata_printf(sc, drive, "failed to allocate driver storage\n");
        return;
    }
    const int i = ata_dev_index(drive);
    const ata_params* ap = sc->dev_param[i];
    atp->controller = sc;
    atp->unit = drive;
    if (bootverbose)
        ata_printf(sc, drive, "piomode=%d dmamode=%d udmamode=%d dmaflag=%d\n", ata_pmode(ap), ata_wmode(ap),
                   ata_umode(ap), dma_capable(ap) ? 1 : 0);
    ata_dmainit(sc, drive, ata_pmode(ap) < 0 ? 0 : ata_pmode(ap), -1, -1);
    atp->type = (ap->config >> 8) & 0x1f;
    int error = -1;
    sc->dev_softc[i] = atp;
    switch (atp->type) {
    case ATAPI_TYPE_DIRECT: error = afdattach(atp); break;
    case ATAPI_TYPE_CDROM: error = acdattach(atp); break;
    default: break;
    }
    if (error != 0) {
        ata_printf(sc, drive, "<%.40s/%.8s> %s device - NO DRIVER!\n", ap->model, ap->revision,
                   atapi_type(atp->type));
        sc->dev_softc[i] = nullptr;
        free(atp, M_ATAPI);
    }
}

void atapi_detach(atapi_softc* atp) {
    if (atp->type == ATAPI_TYPE_DIRECT) afddetach(atp);
    else if (atp->type == ATAPI_TYPE_CDROM) acddetach(atp);
    atp->controller->dev_softc[ata_dev_index(atp->unit)] = nullptr;
    free(atp, M_ATAPI);
}

void atapi_start(atapi_softc* atp) {
    if (atp->type == ATAPI_TYPE_DIRECT) afd_start(atp);
    else if (atp->type == ATAPI_TYPE_CDROM) acd_start(atp);
}

int atapi_queue_cmd(atapi_softc* atp, const uint8_t* ccb, caddr_t data, uint32_t count, int flags, int timeout_secs,
                    atapi_callback_t callback, void* driver) {
    auto* req = static_cast<atapi_request*>(malloc(sizeof(atapi_request), M_ATAPI, M_NOWAIT | M_ZERO));
    if (req == nullptr) return ENOMEM;
    ata_softc* sc = atp->controller;
    const ata_params* ap = params_of(atp);
    req->device = atp;
    memcpy(req->ccb, ccb, 16);
    req->ccbsize = ap != nullptr && (ap->config & 3) == 1 ? 16 : 12;
    req->data = data;
    req->bytecount = count;
    req->flags = flags;
    req->timeout = timeout_secs * hz;
    req->callback = callback;
    req->driver = driver;
    // At splbio the completion cannot come before the sleep below.
    intrmask_t s = splbio();
    if (flags & ATPR_F_AT_HEAD) sc->atapi_queue.insert_head(req);
    else sc->atapi_queue.insert_tail(req);
    ata_start(sc);
    if (callback != nullptr) {
        splx(s);
        return 0;
    }
    (void)tsleep(req, PRIBIO, "atprq", 0);
    splx(s);
    int error = req->result;
    free(req, M_ATAPI);
    return error;
}

void atapi_transfer(atapi_request* req) {
    atapi_softc* atp = req->device;
    ata_softc* sc = atp->controller;
    if (panicstr == nullptr) req->timeout_handle = timeout(atapi_timeout, req, req->timeout > 0 ? req->timeout : hz);
    if (req->ccb[0] != ATAPI_REQUEST_SENSE) atp->cmd = req->ccb[0];
    req->flags &= ~ATPR_F_DMA_USED;
    const uint8_t op = req->ccb[0];
    const bool dma_op = op == ATAPI_READ || op == ATAPI_READ_BIG ||
                        ((op == ATAPI_WRITE || op == ATAPI_WRITE_BIG) && !(sc->flags & ATA_ATAPI_DMA_RO));
    if (sc->mode[ata_dev_index(atp->unit)] >= ATA_DMA && dma_op && req->bytecount > 0 &&
        ata_dmasetup(sc, atp->unit, req->data, req->bytecount, (req->flags & ATPR_F_READ) != 0) == 0)
        req->flags |= ATPR_F_DMA_USED;
    const uint16_t limit = static_cast<uint16_t>(req->bytecount > 0xfffe ? 0xfffe : req->bytecount);
    if (ata_command(sc, atp->unit, ATA_C_PACKET_CMD, limit, 0, 0, 0, (req->flags & ATPR_F_DMA_USED) ? 1 : 0,
                    ATA_IMMEDIATE) != 0) {
        printf("%s: failure to send ATAPI packet command\n", atp->name);
        return;
    }
    if (req->flags & ATPR_F_DMA_USED) ata_dmastart(sc);
    const ata_params* ap = params_of(atp);
    // A device that interrupts for the packet gets it from the interrupt.
    if (ap != nullptr && ((ap->config >> 5) & 3) == 1) return;
    int reason = 0;
    for (int t = 0; t < 5000; t++) {
        reason = ata_inb(sc, ATA_COUNT) & 3;
        sc->status = ata_inb(sc, ATA_STATUS);
        if ((reason | (sc->status & (ATA_S_DRQ | ATA_S_BUSY))) == ATAPI_P_CMDOUT) break;
        DELAY(20);
    }
    if ((reason | (sc->status & (ATA_S_DRQ | ATA_S_BUSY))) != ATAPI_P_CMDOUT) {
        req->error = ata_inb(sc, ATA_ERROR);
        printf("%s: failure to execute ATAPI packet command\n", atp->name);
        return;
    }
    DELAY(10);
    write_packet(req);
}

int atapi_result(int error) {
    switch ((error >> 4) & 0xf) {
    case ATAPI_SK_NO_SENSE:
    case ATAPI_SK_RECOVERED: return 0;
    case ATAPI_SK_NOT_READY: return EBUSY;
    default: return EIO;
    }
}

int atapi_interrupt(atapi_request* req) {
    atapi_softc* atp = req->device;
    ata_softc* sc = atp->controller;
    const bool sense = req->ccb[0] == ATAPI_REQUEST_SENSE;
    const int reason = ata_inb(sc, ATA_COUNT) & 3;
    const int phase = reason | (sc->status & ATA_S_DRQ);
    const bool read = (req->flags & ATPR_F_READ) != 0;
    if (phase == ATAPI_P_CMDOUT && !(req->flags & ATPR_F_DMA_USED)) {
        write_packet(req);
        return ATA_OP_CONTINUES;
    }
    if (req->flags & ATPR_F_DMA_USED) {
        const int dma_stat = ata_dmadone(sc);
        if (!(sc->status & (ATA_S_DWF | ATA_S_ERROR)) && !(dma_stat & ATA_BMSTAT_ERROR)) {
            req->error = 0;
            req->donecount += req->bytecount;
            req->bytecount = 0;
        } else {
            req->error = ata_inb(sc, ATA_ERROR);
        }
    } else {
        switch (phase) {
        case ATAPI_P_DATAOUT:
            if (!read) {
                atapi_move(req, false);
                return ATA_OP_CONTINUES;
            }
            req->error = ata_inb(sc, ATA_ERROR);
            printf("%s: %s trying to write on read buffer\n", atp->name, atapi_cmd2str(atp->cmd));
            break;
        case ATAPI_P_DATAIN:
            if (read) {
                atapi_move(req, true);
                return ATA_OP_CONTINUES;
            }
            req->error = ata_inb(sc, ATA_ERROR);
            printf("%s: %s trying to read on write buffer\n", atp->name, atapi_cmd2str(atp->cmd));
            break;
        case ATAPI_P_DONEDRQ:
            printf("%s: %s DONEDRQ\n", atp->name, atapi_cmd2str(atp->cmd));
            atapi_move(req, read);
            [[fallthrough]];
        case ATAPI_P_ABORT:
        case ATAPI_P_DONE:
            if (sc->status & (ATA_S_DWF | ATA_S_ERROR)) req->error = ata_inb(sc, ATA_ERROR);
            else if (!sense) req->error = 0;
            break;
        default:
            printf("%s: unknown transfer phase %d\n", atp->name, phase);
            break;
        }
    }
    untimeout(atapi_timeout, req, req->timeout_handle);
    if ((req->error & 0xf0) && !sense) {
        // Fetch the sense data first; the request keeps its error register.
        memset(req->ccb, 0, sizeof req->ccb);
        req->ccb[0] = ATAPI_REQUEST_SENSE;
        req->ccb[4] = sizeof req->sense;
        req->data = reinterpret_cast<caddr_t>(req->sense);
        req->bytecount = sizeof req->sense;
        req->donecount = 0;
        req->flags = (req->flags & ~ATPR_F_DMA_USED) | ATPR_F_READ | ATPR_F_AT_HEAD;
        sc->atapi_queue.insert_head(req);
        return ATA_OP_FINISHED;
    }
    const int skey = (req->error >> 4) & 0xf;
    switch (skey) {
    case ATAPI_SK_NO_SENSE: break;
    case ATAPI_SK_RECOVERED: printf("%s: %s - recovered error\n", atp->name, atapi_cmd2str(atp->cmd)); break;
    case ATAPI_SK_NOT_READY: break;
    case ATAPI_SK_UNIT_ATTENTION: atp->flags |= ATAPI_F_MEDIA_CHANGED; break;
    case ATAPI_SK_RESERVED:
        printf("%s: %s - timeout error = %02x\n", atp->name, atapi_cmd2str(atp->cmd), req->error & 0xf);
        break;
    default:
        printf("%s: %s - %s asc=%02x ascq=%02x error=%02x\n", atp->name, atapi_cmd2str(atp->cmd),
               atapi_skey2str(static_cast<uint8_t>(skey)), req->sense[12], req->sense[13], req->error & 0xf);
        break;
    }
    req->result = atapi_result(req->error);
    if (skey == 0 && (req->error & 0x0f) != 0) req->result = EIO;  // an error without a sense key
    finish(req);
    return ATA_OP_FINISHED;
}

void atapi_reinit(atapi_softc* atp) {
    ata_softc* sc = atp->controller;
    const ata_params* ap = params_of(atp);
    if (ap == nullptr) return;
    const int i = ata_dev_index(atp->unit);
    if (sc->mode[i] < ATA_DMA) {
        ata_dmainit(sc, atp->unit, ata_pmode(ap) < 0 ? 0 : ata_pmode(ap), -1, -1);
        return;
    }
    const bool dma = dma_capable(ap);
    const int wdma = ata_wmode(ap) >= 0 ? ata_wmode(ap) : dma ? 2 : 0;
    const int pio = ata_pmode(ap) >= 0 ? ata_pmode(ap) : dma ? 4 : 0;
    ata_dmainit(sc, atp->unit, pio, wdma, ata_umode(ap));
}

int atapi_test_ready(atapi_softc* atp) {
    uint8_t ccb[16] = {ATAPI_TEST_UNIT_READY};
    return atapi_queue_cmd(atp, ccb, nullptr, 0, 0, 30, nullptr, nullptr);
}

int atapi_wait_ready(atapi_softc* atp, int secs) {
    int error = 0;
    for (int timeout = secs * hz; timeout > 0; timeout -= 50) {
        if ((error = atapi_test_ready(atp)) != EBUSY) break;
        (void)tsleep(&error, PRIBIO, "atpwt", 50);
    }
    return error;
}

void atapi_dump(const char* label, const void* data, int len) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (len <= 0) {
        printf("%s\n", label);
        return;
    }
    printf("%s %02x", label, p[0]);
    for (int i = 1; i < len; i++) printf("-%02x", p[i]);
    printf("\n");
}

const char* atapi_cmd2str(uint8_t cmd) {
    static const struct {
        uint8_t op;
        const char* name;
    } names[] = {
        {0x00, "TEST_UNIT_READY"}, {0x01, "REWIND"}, {0x03, "REQUEST_SENSE"}, {0x04, "FORMAT_UNIT"},
        {0x08, "READ"}, {0x0a, "WRITE"}, {0x10, "WEOF"}, {0x11, "SPACE"}, {0x15, "MODE_SELECT"}, {0x19, "ERASE"},
        {0x1a, "MODE_SENSE"}, {0x1b, "START_STOP"}, {0x1e, "PREVENT_ALLOW"}, {0x25, "READ_CAPACITY"},
        {0x28, "READ_BIG"}, {0x2a, "WRITE_BIG"}, {0x2b, "LOCATE"}, {0x34, "READ_POSITION"},
        {0x35, "SYNCHRONIZE_CACHE"}, {0x3b, "WRITE_BUFFER"}, {0x3c, "READ_BUFFER"}, {0x42, "READ_SUBCHANNEL"},
        {0x43, "READ_TOC"}, {0x47, "PLAY_MSF"}, {0x48, "PLAY_TRACK"}, {0x4b, "PAUSE"}, {0x51, "READ_DISK_INFO"},
        {0x52, "READ_TRACK_INFO"}, {0x53, "RESERVE_TRACK"}, {0x54, "SEND_OPC_INFO"}, {0x55, "MODE_SELECT_BIG"},
        {0x58, "REPAIR_TRACK"}, {0x59, "READ_MASTER_CUE"}, {0x5a, "MODE_SENSE_BIG"},
        {0x5b, "CLOSE_TRACK/SESSION"}, {0x5c, "READ_BUFFER_CAPACITY"}, {0x5d, "SEND_CUE_SHEET"},
        {0xa1, "BLANK_CMD"}, {0xa3, "SEND_KEY"}, {0xa4, "REPORT_KEY"}, {0xa5, "PLAY_BIG"}, {0xa6, "LOAD_UNLOAD"},
        {0xad, "READ_DVD_STRUCTURE"}, {0xb4, "PLAY_CD"}, {0xbb, "SET_SPEED"}, {0xbd, "MECH_STATUS"},
        {0xbe, "READ_CD"},
    };
    for (const auto& n : names)
        if (n.op == cmd) return n.name;
    // Room for the whole text: "unknown CMD (0x%02x)" is 19 characters.
    static char buf[24];
    snprintf(buf, sizeof buf, "unknown CMD (0x%02x)", cmd);
    return buf;
}

const char* atapi_skey2str(uint8_t skey) {
    static const char* const names[] = {
        "NO SENSE",        "RECOVERED ERROR", "NOT READY", "MEDIUM ERROR",    "HARDWARE ERROR", "ILLEGAL REQUEST",
        "UNIT ATTENTION",  "DATA PROTECT",    "BLANK CHECK", "VENDOR SPECIFIC", "COPY ABORTED", "ABORTED COMMAND",
        "EQUAL",           "VOLUME OVERFLOW", "MISCOMPARE", "RESERVED",
    };
    return skey < 16 ? names[skey] : "UNKNOWN";
}

}  // namespace rk
