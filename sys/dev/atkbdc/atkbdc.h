// The i8042 keyboard controller: the least of it the mouse on its auxiliary port needs, the
// keyboard's side to come with the console. Port access goes through a small table so that a
// fake controller can stand in for the chip.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int KBDC_QUEUE = 32;
constexpr uint8_t KBDS_ANY_BUFFER_FULL = 0x01, KBDS_INPUT_BUFFER_FULL = 0x02, KBDS_AUX_BUFFER_FULL = 0x20;
constexpr uint8_t KBDC_GET_COMMAND_BYTE = 0x20, KBDC_SET_COMMAND_BYTE = 0x60, KBDC_TEST_AUX_PORT = 0xa9,
                  KBDC_ENABLE_AUX_PORT = 0xa8, KBDC_DISABLE_KBD_PORT = 0xad, KBDC_WRITE_TO_AUX = 0xd4;
constexpr uint8_t PSM_ACK = 0xfa, PSM_RESEND = 0xfe, PSM_RESET_DONE = 0xaa, PSMC_RESET_DEV = 0xff;
// Command-byte bits.
constexpr int KBD_KBD_CONTROL_BITS = 0x11, KBD_AUX_CONTROL_BITS = 0x22, KBD_DISABLE_KBD_PORT = 0x10,
              KBD_DISABLE_AUX_PORT = 0x20, KBD_ENABLE_AUX_INT = 0x02;

struct kbdc_io {
    uint8_t (*in_data)(void* arg);
    uint8_t (*in_status)(void* arg);
    void (*out_data)(void* arg, uint8_t v);
    void (*out_command)(void* arg, uint8_t v);
    void (*delay)(void* arg, int usec);
    void* arg;
};

struct kbdc_queue {
    int head, tail;
    uint8_t q[KBDC_QUEUE];
};

struct kbdc_state {
    const kbdc_io* io;      // null before set-up
    int command_byte;       // cached; -1 unknown
    int command_mask;       // the command-byte bits the drivers own
    int lock;
    kbdc_queue kbd, aux;
};

void atkbdc_setup(kbdc_state* kbdc, const kbdc_io* io);
void atkbdc_setup_unit0(const kbdc_io* io);
kbdc_state* atkbdc_open(int unit);  // unit 0 once set up, else null

bool kbdc_lock(kbdc_state* kbdc, bool lock);  // true when the lock changed state
int kbdc_get_device_mask(const kbdc_state* kbdc);
void kbdc_set_device_mask(kbdc_state* kbdc, int mask);

int write_controller_command(kbdc_state* kbdc, int c);
int write_controller_data(kbdc_state* kbdc, int c);
int write_aux_command(kbdc_state* kbdc, int c);
int send_aux_command(kbdc_state* kbdc, int c);
int send_aux_command_and_data(kbdc_state* kbdc, int c, int d);
int read_controller_data(kbdc_state* kbdc);
int read_aux_data(kbdc_state* kbdc);
int read_aux_data_no_wait(kbdc_state* kbdc);
void empty_aux_buffer(kbdc_state* kbdc, int ms);
void empty_both_buffers(kbdc_state* kbdc, int ms);
int reset_aux_dev(kbdc_state* kbdc);
int test_aux_port(kbdc_state* kbdc);
int get_controller_command_byte(kbdc_state* kbdc);
int set_controller_command_byte(kbdc_state* kbdc, int mask, int value);

}  // namespace rk
