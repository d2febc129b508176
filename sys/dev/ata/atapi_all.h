// ATAPI devices on an ATA channel: SCSI-style command packets sent with the PACKET command,
// queued on the channel's ATAPI queue and run phase by phase from the channel interrupt; a
// failed command fetches its sense data; time-outs retry, then fail with EIO. The removable
// disk "afd" and the CD-ROM "acd" sit on top.
#pragma once

#include "dev/ata/ata.h"

namespace rk {

struct atapi_request;

// Packet opcodes.
constexpr uint8_t ATAPI_TEST_UNIT_READY = 0x00, ATAPI_REQUEST_SENSE = 0x03, ATAPI_READ = 0x08, ATAPI_WRITE = 0x0a,
                  ATAPI_START_STOP = 0x1b, ATAPI_PREVENT_ALLOW = 0x1e, ATAPI_READ_CAPACITY = 0x25,
                  ATAPI_READ_BIG = 0x28, ATAPI_WRITE_BIG = 0x2a, ATAPI_MODE_SENSE_BIG = 0x5a;
constexpr uint8_t ATA_C_PACKET_CMD = 0xa0;

// Interrupt reason (count register bits 0-1) with the data-request bit: the phase.
constexpr int ATAPI_P_DATAOUT = 0x08, ATAPI_P_DATAIN = 0x0a, ATAPI_P_CMDOUT = 0x09, ATAPI_P_ABORT = 0x00,
              ATAPI_P_DONE = 0x03, ATAPI_P_DONEDRQ = 0x0b;

// Device types from IDENTIFY byte 1.
constexpr int ATAPI_TYPE_DIRECT = 0, ATAPI_TYPE_TAPE = 1, ATAPI_TYPE_CDROM = 5, ATAPI_TYPE_OPTICAL = 7;

// Sense keys (error register bits 4-7).
constexpr int ATAPI_SK_NO_SENSE = 0, ATAPI_SK_RECOVERED = 1, ATAPI_SK_NOT_READY = 2, ATAPI_SK_UNIT_ATTENTION = 6,
              ATAPI_SK_RESERVED = 15;

struct atapi_softc {
    ata_softc* controller;
    int unit;          // ATA_MASTER or ATA_SLAVE
    int type;          // ATAPI_TYPE_*
    void* driver;      // afd_softc or acd_softc
    char name[8];      // "afd%d", "acd%d"
    uint8_t cmd;       // last opcode sent, REQUEST SENSE excluded
    int flags;
};
constexpr int ATAPI_F_MEDIA_CHANGED = 0x1;

void atapi_attach(ata_softc* sc, int drive);
void atapi_detach(atapi_softc* atp);
void atapi_start(atapi_softc* atp);
void atapi_transfer(atapi_request* req);
int atapi_interrupt(atapi_request* req);
void atapi_reinit(atapi_softc* atp);
// Queues a packet: without a callback waits for it and returns its result; with one returns
// 0 at once. ENOMEM when no request could be had.
[[nodiscard]] int atapi_queue_cmd(atapi_softc* atp, const uint8_t* ccb, caddr_t data, uint32_t count, int flags,
                                  int timeout_secs, atapi_callback_t callback, void* driver);
[[nodiscard]] int atapi_test_ready(atapi_softc* atp);
[[nodiscard]] int atapi_wait_ready(atapi_softc* atp, int secs);
// Prints label and the bytes as "xx-xx-...", then a newline.
void atapi_dump(const char* label, const void* data, int len);
const char* atapi_cmd2str(uint8_t cmd);
const char* atapi_skey2str(uint8_t skey);
const char* atapi_type(int type);
// The errno a completed request's error register and sense key give.
int atapi_result(int error);

// The drivers.
int afdattach(atapi_softc* atp);
void afddetach(atapi_softc* atp);
void afd_start(atapi_softc* atp);
int acdattach(atapi_softc* atp);
void acddetach(atapi_softc* atp);
void acd_start(atapi_softc* atp);

}  // namespace rk
