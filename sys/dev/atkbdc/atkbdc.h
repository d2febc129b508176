// The i8042 keyboard controller shared by the AT keyboard and the PS/2 mouse on its auxiliary
// port. Port access goes through a small table so that a fake controller can stand in for the
// chip; bytes of one device that arrive while the other is served wait in its queue.
#pragma once

#include "kern/types.h"

namespace rk {

constexpr int KBDC_QUEUE = 32;
constexpr uint8_t KBDS_ANY_BUFFER_FULL = 0x01, KBDS_INPUT_BUFFER_FULL = 0x02, KBDS_AUX_BUFFER_FULL = 0x20;
constexpr uint8_t KBDC_GET_COMMAND_BYTE = 0x20, KBDC_SET_COMMAND_BYTE = 0x60, KBDC_TEST_AUX_PORT = 0xa9,
                  KBDC_ENABLE_AUX_PORT = 0xa8, KBDC_DIAGNOSE = 0xaa, KBDC_TEST_KBD_PORT = 0xab,
                  KBDC_DISABLE_KBD_PORT = 0xad, KBDC_ENABLE_KBD_PORT = 0xae, KBDC_WRITE_TO_AUX = 0xd4;
constexpr uint8_t KBD_ACK = 0xfa, KBD_RESEND = 0xfe, KBD_FAILURE = 0xfc, KBD_RESET_DONE = 0xaa, KBD_ECHO = 0xee,
                  KBD_DIAG_DONE = 0x55, KBDC_RESET_KBD = 0xff, KBDC_ENABLE_KBD = 0xf4, KBDC_SET_LEDS = 0xed,
                  KBDC_SET_TYPEMATIC = 0xf3, KBDC_SEND_DEV_ID = 0xf2, KBDC_SET_SCANCODE_SET = 0xf0;
constexpr uint8_t PSM_ACK = 0xfa, PSM_RESEND = 0xfe, PSM_RESET_DONE = 0xaa, PSMC_RESET_DEV = 0xff;
// Command-byte bits.
constexpr int KBD_KBD_CONTROL_BITS = 0x11, KBD_AUX_CONTROL_BITS = 0x22, KBD_DISABLE_KBD_PORT = 0x10,
              KBD_DISABLE_AUX_PORT = 0x20, KBD_ENABLE_AUX_INT = 0x02, KBD_ENABLE_KBD_INT = 0x01,
              KBD_ENABLE_KBD_PORT = 0, KBD_DISABLE_KBD_INT = 0, KBD_TRANSLATION = 0x40, KBD_OVERRIDE_KBD_LOCK = 0x08;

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

struct resource;

struct kbdc_state {
    resource* port0;        // the bus's data and status ports, null before bus attachment
    resource* port1;
    const kbdc_io* io;      // null before set-up
    int command_byte;       // cached; -1 unknown
    int command_mask;       // the command-byte bits the drivers own
    int lock;
    kbdc_queue kbd, aux;
};

void atkbdc_setup(kbdc_state* kbdc, const kbdc_io* io);
void atkbdc_setup_unit0(const kbdc_io* io);
kbdc_state* atkbdc_open(int unit);  // unit 0 once set up, else null
kbdc_state* atkbdc_get_softc(int unit);  // unit 0's state; null for others
// The machine's port access for a controller at that data port (status port + 4); null where
// there is none. The PC provides it.
const kbdc_io* atkbdc_port_io(int port);
// Early set-up of unit 0 from the hints, before the bus attaches it; 0 or ENXIO.
[[nodiscard]] int atkbdc_configure();

bool kbdc_lock(kbdc_state* kbdc, bool lock);  // true when the lock changed state
int kbdc_get_device_mask(const kbdc_state* kbdc);
void kbdc_set_device_mask(kbdc_state* kbdc, int mask);

bool kbdc_data_ready(kbdc_state* kbdc);

int write_controller_command(kbdc_state* kbdc, int c);
int write_controller_data(kbdc_state* kbdc, int c);
int write_kbd_command(kbdc_state* kbdc, int c);
int write_aux_command(kbdc_state* kbdc, int c);
int send_kbd_command(kbdc_state* kbdc, int c);
int send_kbd_command_and_data(kbdc_state* kbdc, int c, int d);
int send_aux_command(kbdc_state* kbdc, int c);
int send_aux_command_and_data(kbdc_state* kbdc, int c, int d);
int read_controller_data(kbdc_state* kbdc);
int read_kbd_data(kbdc_state* kbdc);
int read_kbd_data_no_wait(kbdc_state* kbdc);
int read_aux_data(kbdc_state* kbdc);
int read_aux_data_no_wait(kbdc_state* kbdc);
void empty_kbd_buffer(kbdc_state* kbdc, int ms);
void empty_aux_buffer(kbdc_state* kbdc, int ms);
void empty_both_buffers(kbdc_state* kbdc, int ms);
int reset_kbd(kbdc_state* kbdc);
int reset_aux_dev(kbdc_state* kbdc);
bool test_controller(kbdc_state* kbdc);
int test_kbd_port(kbdc_state* kbdc);
int test_aux_port(kbdc_state* kbdc);
int get_controller_command_byte(kbdc_state* kbdc);
int set_controller_command_byte(kbdc_state* kbdc, int mask, int value);
int setup_kbd_port(kbdc_state* kbdc, bool port, bool intr);

}  // namespace rk
