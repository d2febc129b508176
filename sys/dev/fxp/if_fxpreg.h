// Registers, commands and the shared memory blocks of the 8255x Ethernet controllers, as the
// chip reads and writes them (little-endian; the kernel runs on a little-endian machine).
#pragma once

#include "kern/types.h"

namespace rk {

// Control/status registers in the memory window.
enum : u_int {
    FXP_CSR_SCB_STATUS = 0,     // bits 6-7: command-unit state
    FXP_CSR_SCB_STATACK = 1,    // interrupt causes; written back to acknowledge
    FXP_CSR_SCB_COMMAND = 2,    // the chip clears it when it has taken the command
    FXP_CSR_SCB_INTRCNTL = 3,
    FXP_CSR_SCB_GENERAL = 4,
    FXP_CSR_PORT = 8,
    FXP_CSR_EEPROMCONTROL = 0x0e,
    FXP_CSR_MDICONTROL = 0x10,
};

constexpr uint8_t FXP_SCB_CUS_MASK = 0xc0;
constexpr uint8_t FXP_SCB_CUS_SUSPENDED = 0x40;
constexpr uint8_t FXP_SCB_CUS_ACTIVE = 0x80;
constexpr uint8_t FXP_SCB_STATACK_RNR = 0x10;

enum : uint8_t {
    FXP_SCB_COMMAND_CU_START = 0x10,
    FXP_SCB_COMMAND_CU_RESUME = 0x20,
    FXP_SCB_COMMAND_CU_DUMP_ADR = 0x40,
    FXP_SCB_COMMAND_CU_BASE = 0x60,
    FXP_SCB_COMMAND_CU_DUMPRESET = 0x70,
    FXP_SCB_COMMAND_RU_START = 0x01,
    FXP_SCB_COMMAND_RU_BASE = 0x06,
};

enum : uint32_t { FXP_PORT_SOFTWARE_RESET = 0, FXP_PORT_SELECTIVE_RESET = 2 };

// EEPROM control bits.
enum : uint16_t { FXP_EEPROM_EESK = 0x1, FXP_EEPROM_EECS = 0x2, FXP_EEPROM_EEDI = 0x4, FXP_EEPROM_EEDO = 0x8 };
enum : u_int { FXP_EEPROM_OPC_WRITE = 5, FXP_EEPROM_OPC_READ = 6, FXP_EEPROM_OPC_EWEN = 4 };
constexpr u_int FXP_EEPROM_ADDR_BITS = 6;
constexpr u_int FXP_EEPROM_WORDS = 64;

// MDI control.
constexpr uint32_t FXP_MDI_READ = 0x08000000;
constexpr uint32_t FXP_MDI_WRITE = 0x04000000;
constexpr uint32_t FXP_MDI_READY = 0x10000000;

// Command-block status and command words.
enum : uint16_t {
    FXP_CB_STATUS_OK = 0x2000,
    FXP_CB_STATUS_C = 0x8000,
    FXP_CB_COMMAND_NOP = 0x0,
    FXP_CB_COMMAND_IAS = 0x1,
    FXP_CB_COMMAND_CONFIG = 0x2,
    FXP_CB_COMMAND_MCAS = 0x3,
    FXP_CB_COMMAND_XMIT = 0x4,
    FXP_CB_COMMAND_SF = 0x8,
    FXP_CB_COMMAND_I = 0x2000,
    FXP_CB_COMMAND_S = 0x4000,
    FXP_CB_COMMAND_EL = 0x8000,
};
constexpr uint32_t FXP_LINK_NONE = 0xffffffff;

// Transmit buffer descriptor.
struct fxp_tbd {
    uint32_t tb_addr;
    uint32_t tb_size;
};
static_assert(sizeof(fxp_tbd) == 8);

constexpr int FXP_NTXSEG = 29;
constexpr int FXP_NTXCB = 256;
constexpr u_int FXP_TXCB_SIZE = 256;
constexpr u_int FXP_CBL_SIZE = FXP_NTXCB * FXP_TXCB_SIZE;  // 64 KiB

struct mbuf;

// A ring block: software fields, then the chip's transmit block with its fragment array.
struct fxp_cb_tx {
    fxp_cb_tx* next;
    mbuf* mb_head;
    volatile uint16_t cb_status;
    volatile uint16_t cb_command;
    volatile uint32_t link_addr;
    volatile uint32_t tbd_array_addr;
    volatile uint16_t byte_count;
    volatile uint8_t tx_threshold;
    volatile uint8_t tbd_number;
    fxp_tbd tbd[FXP_NTXSEG];
};
static_assert(sizeof(fxp_cb_tx) == FXP_TXCB_SIZE);
static_assert(offsetof(fxp_cb_tx, cb_status) == 8 && offsetof(fxp_cb_tx, tbd) == 24);
constexpr u_int FXP_CB_HW = 8;  // where the chip's part of a block starts

// Configure block: status, command, link, then the configuration bytes.
constexpr u_int FXP_CONFIG_BYTES = 22;
struct fxp_cb_config {
    volatile uint16_t cb_status;
    volatile uint16_t cb_command;
    volatile uint32_t link_addr;
    uint8_t bytes[FXP_CONFIG_BYTES];
};
// 30 bytes for the chip; the record's tail padding is never read.
static_assert(offsetof(fxp_cb_config, bytes) + FXP_CONFIG_BYTES == 30);

struct fxp_cb_ias {
    volatile uint16_t cb_status;
    volatile uint16_t cb_command;
    volatile uint32_t link_addr;
    uint8_t macaddr[6];
};
static_assert(offsetof(fxp_cb_ias, macaddr) + 6 == 14);

constexpr int FXP_MAXMCAST = 80;
// Multicast-setup block, queued on the ring like a transmit block.
struct fxp_cb_mcs {
    fxp_cb_tx* next;
    mbuf* mb_head;
    volatile uint16_t cb_status;
    volatile uint16_t cb_command;
    volatile uint32_t link_addr;
    volatile uint16_t mc_cnt;
    uint8_t mc_addr[FXP_MAXMCAST][6];
    uint8_t pad[2];
};
static_assert(sizeof(fxp_cb_mcs) == 500);

// Receive frame descriptor, 32 bytes into its cluster; the frame follows it.
struct fxp_rfa {
    volatile uint16_t rfa_status;
    volatile uint16_t rfa_control;
    volatile uint32_t link_addr;
    volatile uint32_t rbd_addr;
    volatile uint16_t actual_size;
    volatile uint16_t size;
};
static_assert(sizeof(fxp_rfa) == 16);
constexpr u_int FXP_RFA_OFFSET = 32;
constexpr uint16_t FXP_RFA_CONTROL_EL = 0x8000;
constexpr uint16_t FXP_RFA_STATUS_C = 0x8000;
constexpr uint16_t FXP_RFA_SIZE_COMPLETE = 0x8000;
constexpr uint16_t FXP_RFA_SIZE_MASK = 0x7ff;
constexpr uint16_t FXP_RFA_BUFSIZE = 2000;

// Statistics dump: the counters this driver folds, then room for what later chips add.
struct fxp_stats {
    uint32_t tx_good, tx_maxcols, tx_latecols, tx_underruns, tx_lostcrs, tx_deffered, tx_single_collisions,
        tx_multiple_collisions, tx_total_collisions;
    uint32_t rx_good, rx_crc_errors, rx_alignment_errors, rx_rnr_errors, rx_overrun_errors, rx_cdt_errors,
        rx_shortframes;
    uint32_t completion_status;
};
static_assert(sizeof(fxp_stats) == 68);
// The model and later chips dump extended counters past the 68 bytes: room for them.
constexpr u_int FXP_STATS_AREA = 128;

}  // namespace rk
