// Controller access: every poll of the status port is followed by a short wait, and bytes meant
// for the other device are queued, never dropped, while one device is being served.
#include "dev/atkbdc/atkbdc.h"

#include "dev/bus/hints.h"
#include "kern/errno.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int KBDC_DELAYTIME = 20, KBDD_DELAYTIME = 7;
constexpr int DRAIN_QUIET_MAX = 2;  // ms: one wait, longer than a byte at the slowest clock

kbdc_state default_kbdc;

uint8_t status(kbdc_state* k) { return k->io->in_status(k->io->arg); }
uint8_t data(kbdc_state* k) { return k->io->in_data(k->io->arg); }
void delay(kbdc_state* k, int us) { k->io->delay(k->io->arg, us); }

void add_to_queue(kbdc_queue* q, int c) {
    int next = (q->tail + 1) % KBDC_QUEUE;
    if (next == q->head) return;  // full: the byte is lost
    q->q[q->tail] = static_cast<uint8_t>(c);
    q->tail = next;
}

int remove_from_queue(kbdc_queue* q) {
    if (q->head == q->tail) return -1;
    int c = q->q[q->head];
    q->head = (q->head + 1) % KBDC_QUEUE;
    return c;
}

void empty(kbdc_queue* q) { q->head = q->tail = 0; }
bool available(const kbdc_queue* q) { return q->head != q->tail; }

// Reads a waiting byte into the queue of the device it came from.
void queue_byte(kbdc_state* k, uint8_t f) {
    delay(k, KBDD_DELAYTIME);
    add_to_queue((f & KBDS_AUX_BUFFER_FULL) ? &k->aux : &k->kbd, data(k));
}

bool wait_while_controller_busy(kbdc_state* k) {
    for (int retry = 5000;; retry--) {
        uint8_t f = status(k);
        if (!(f & KBDS_INPUT_BUFFER_FULL)) return true;
        if (f & KBDS_ANY_BUFFER_FULL) queue_byte(k, f);
        if (retry <= 0) return false;
        delay(k, KBDC_DELAYTIME);
    }
}

// The status of the first waiting byte, or 0 on time-out.
uint8_t wait_for_data(kbdc_state* k) {
    for (int retry = 10000;; retry--) {
        uint8_t f = status(k) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
        if (f & KBDS_ANY_BUFFER_FULL) return f;
        if (retry <= 0) return 0;
        delay(k, KBDC_DELAYTIME);
    }
}

// Waits for a byte from the auxiliary device; keyboard bytes meanwhile are queued.
bool wait_for_aux_data(kbdc_state* k) {
    for (int retry = 10000;; retry--) {
        uint8_t f = status(k) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
        if (f == (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL)) return true;
        if (f == KBDS_ANY_BUFFER_FULL) queue_byte(k, f);
        if (retry <= 0) return false;
        delay(k, KBDC_DELAYTIME);
    }
}

// Waits for a keyboard byte; auxiliary bytes meanwhile are queued.
bool wait_for_kbd_data(kbdc_state* k) {
    for (int retry = 10000;; retry--) {
        uint8_t f = status(k) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
        if (f == KBDS_ANY_BUFFER_FULL) return true;
        if (f == (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL)) queue_byte(k, f);
        if (retry <= 0) return false;
        delay(k, KBDC_DELAYTIME);
    }
}

// The acknowledgement of the device on one port; other bytes go to their queues.
int wait_for_ack(kbdc_state* k, bool aux) {
    for (int retry = 10000; retry > 0; retry--) {
        uint8_t f = status(k) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
        if (f & KBDS_ANY_BUFFER_FULL) {
            delay(k, KBDD_DELAYTIME);
            int b = data(k);
            bool from_aux = (f & KBDS_AUX_BUFFER_FULL) != 0;
            if (from_aux == aux && (b == KBD_ACK || b == KBD_RESEND || b == KBD_FAILURE)) return b;
            add_to_queue(from_aux ? &k->aux : &k->kbd, b);
        }
        delay(k, KBDC_DELAYTIME);
    }
    return -1;
}

int wait_for_aux_ack(kbdc_state* k) { return wait_for_ack(k, true); }
int wait_for_kbd_ack(kbdc_state* k) { return wait_for_ack(k, false); }

// Waits up to ms milliseconds for any byte, queued or waiting at the controller: a slow device
// still gets the whole time, a prompt one costs no more than its answer.
void await_byte(kbdc_state* k, int ms) {
    for (int t = ms * 1000; t > 0 && !kbdc_data_ready(k); t -= KBDC_DELAYTIME) delay(k, KBDC_DELAYTIME);
}

// The same for a byte of the auxiliary device; keyboard bytes meanwhile are queued.
void await_aux_byte(kbdc_state* k, int ms) {
    for (int t = ms * 1000; t > 0 && !available(&k->aux); t -= KBDC_DELAYTIME) {
        uint8_t f = status(k) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
        if (f == (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL)) return;
        if (f == KBDS_ANY_BUFFER_FULL) queue_byte(k, f);
        delay(k, KBDC_DELAYTIME);
    }
}

// Up to five reads of any byte, each after up to wait_ms milliseconds.
int poll_result(kbdc_state* k, int wait_ms) {
    int c = -1;
    for (int again = 5; again > 0 && c == -1; again--) {
        if (wait_ms > 0) await_byte(k, wait_ms);
        c = read_controller_data(k);
    }
    return c;
}

// A controller command after draining, up to three tries; the answer after up to five reads.
int controller_test(kbdc_state* k, int command, int wait_ms) {
    for (int retry = 3; retry > 0; retry--) {
        empty_both_buffers(k, 10);
        if (write_controller_command(k, command)) break;
    }
    empty(&k->kbd);
    return poll_result(k, wait_ms);
}

// Reads until no byte has come for ms milliseconds; with 0, takes what is waiting now. A byte
// already on the wire lands within 1.1 ms (11 bits at 10 kHz) and every byte read starts the
// spell again, so one quiet wait takes a whole packet in flight; a longer spell only held up
// the boot, about twenty times over (callers ask for up to 200).
void drain(kbdc_state* k, int ms, bool keep_kbd, bool keep_aux) {
    if (ms > DRAIN_QUIET_MAX) ms = DRAIN_QUIET_MAX;
    for (int t = ms;;) {
        uint8_t f = status(k);
        if (f & KBDS_ANY_BUFFER_FULL) {
            delay(k, KBDD_DELAYTIME);
            int b = data(k);
            if ((f & KBDS_AUX_BUFFER_FULL) ? keep_aux : keep_kbd)
                add_to_queue((f & KBDS_AUX_BUFFER_FULL) ? &k->aux : &k->kbd, b);
            t = ms;
            continue;
        }
        if (t <= 0) return;
        t -= 2;
        delay(k, 2000);
    }
}

}  // namespace

void atkbdc_setup(kbdc_state* kbdc, const kbdc_io* io) {
    if (kbdc->io == nullptr) {
        kbdc->command_byte = -1;
        kbdc->command_mask = 0;
        kbdc->lock = 0;
        empty(&kbdc->kbd);
        empty(&kbdc->aux);
    }
    kbdc->io = io;
}

void atkbdc_setup_unit0(const kbdc_io* io) { atkbdc_setup(&default_kbdc, io); }

// Without the machine's port access there is no controller (the host build).
__attribute__((weak)) const kbdc_io* atkbdc_port_io(int) { return nullptr; }

int atkbdc_configure() {
    int port = 0x60;
    (void)resource_int_value("atkbdc", 0, "port", &port);
    const kbdc_io* io = atkbdc_port_io(port);
    if (io == nullptr) return ENXIO;
    atkbdc_setup(&default_kbdc, io);
    return 0;
}

kbdc_state* atkbdc_get_softc(int unit) { return unit == 0 ? &default_kbdc : nullptr; }

bool kbdc_data_ready(kbdc_state* kbdc) {
    return available(&kbdc->kbd) || available(&kbdc->aux) || (status(kbdc) & KBDS_ANY_BUFFER_FULL) != 0;
}

kbdc_state* atkbdc_open(int unit) {
    if (unit > 0 || default_kbdc.io == nullptr) return nullptr;
    return &default_kbdc;
}

// The lock is a flag, not a sleep lock: a caller that cannot take it fails.
bool kbdc_lock(kbdc_state* kbdc, bool lock) {
    int prev = kbdc->lock;
    kbdc->lock = lock ? 1 : 0;
    return prev != kbdc->lock;
}

int kbdc_get_device_mask(const kbdc_state* kbdc) { return kbdc->command_mask; }
void kbdc_set_device_mask(kbdc_state* kbdc, int mask) { kbdc->command_mask = mask & 0x33; }

int write_controller_command(kbdc_state* kbdc, int c) {
    if (!wait_while_controller_busy(kbdc)) return 0;
    kbdc->io->out_command(kbdc->io->arg, static_cast<uint8_t>(c));
    return 1;
}

int write_controller_data(kbdc_state* kbdc, int c) {
    if (!wait_while_controller_busy(kbdc)) return 0;
    kbdc->io->out_data(kbdc->io->arg, static_cast<uint8_t>(c));
    return 1;
}

int write_kbd_command(kbdc_state* kbdc, int c) { return write_controller_data(kbdc, c); }

int send_kbd_command(kbdc_state* kbdc, int c) {
    int res = -1;
    for (int retry = 3; retry > 0; retry--) {
        if (!write_kbd_command(kbdc, c)) continue;
        res = wait_for_kbd_ack(kbdc);
        if (res == KBD_ACK) break;
    }
    return res;
}

int send_kbd_command_and_data(kbdc_state* kbdc, int c, int d) {
    int res = -1;
    for (int retry = 3; retry > 0; retry--) {
        if (!write_kbd_command(kbdc, c)) continue;
        res = wait_for_kbd_ack(kbdc);
        if (res == KBD_ACK) break;
        if (res != KBD_RESEND) return res;
    }
    if (res != KBD_ACK) return res;
    for (int retry = 3; retry > 0; retry--) {
        if (!write_kbd_command(kbdc, d)) continue;
        res = wait_for_kbd_ack(kbdc);
        if (res != KBD_RESEND) break;
    }
    return res;
}

int write_aux_command(kbdc_state* kbdc, int c) {
    if (!write_controller_command(kbdc, KBDC_WRITE_TO_AUX)) return 0;
    return write_controller_data(kbdc, c);
}

int send_aux_command(kbdc_state* kbdc, int c) {
    int res = -1;
    for (int retry = 3; retry > 0; retry--) {
        if (!write_aux_command(kbdc, c)) continue;
        empty(&kbdc->aux);
        res = wait_for_aux_ack(kbdc);
        if (res == PSM_ACK) break;
    }
    return res;
}

int send_aux_command_and_data(kbdc_state* kbdc, int c, int d) {
    int res = -1;
    for (int retry = 3; retry > 0; retry--) {
        if (!write_aux_command(kbdc, c)) continue;
        empty(&kbdc->aux);
        res = wait_for_aux_ack(kbdc);
        if (res == PSM_ACK) break;
        if (res != PSM_RESEND) return res;
    }
    if (res != PSM_ACK) return res;
    for (int retry = 3; retry > 0; retry--) {
        if (!write_aux_command(kbdc, d)) continue;
        res = wait_for_aux_ack(kbdc);
        if (res != PSM_RESEND) break;
    }
    return res;
}

int read_controller_data(kbdc_state* kbdc) {
    if (available(&kbdc->kbd)) return remove_from_queue(&kbdc->kbd);
    if (available(&kbdc->aux)) return remove_from_queue(&kbdc->aux);
    if (wait_for_data(kbdc) == 0) return -1;
    delay(kbdc, KBDD_DELAYTIME);
    return data(kbdc);
}

int read_kbd_data(kbdc_state* kbdc) {
    if (available(&kbdc->kbd)) return remove_from_queue(&kbdc->kbd);
    if (!wait_for_kbd_data(kbdc)) return -1;
    delay(kbdc, KBDD_DELAYTIME);
    return data(kbdc);
}

int read_kbd_data_no_wait(kbdc_state* kbdc) {
    if (available(&kbdc->kbd)) return remove_from_queue(&kbdc->kbd);
    uint8_t f = status(kbdc) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
    if (f == (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL)) {
        queue_byte(kbdc, f);
        f = status(kbdc) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
    }
    if (f == KBDS_ANY_BUFFER_FULL) {
        delay(kbdc, KBDD_DELAYTIME);
        return data(kbdc);
    }
    return -1;
}

int read_aux_data(kbdc_state* kbdc) {
    if (available(&kbdc->aux)) return remove_from_queue(&kbdc->aux);
    if (!wait_for_aux_data(kbdc)) return -1;
    delay(kbdc, KBDD_DELAYTIME);
    return data(kbdc);
}

int read_aux_data_no_wait(kbdc_state* kbdc) {
    if (available(&kbdc->aux)) return remove_from_queue(&kbdc->aux);
    uint8_t f = status(kbdc) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
    if (f == KBDS_ANY_BUFFER_FULL) {
        queue_byte(kbdc, f);
        f = status(kbdc) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
    }
    if (f == (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL)) {
        delay(kbdc, KBDD_DELAYTIME);
        return data(kbdc);
    }
    return -1;
}

void empty_kbd_buffer(kbdc_state* kbdc, int ms) {
    drain(kbdc, ms, false, true);
    empty(&kbdc->kbd);
}

void empty_aux_buffer(kbdc_state* kbdc, int ms) {
    drain(kbdc, ms, true, false);
    empty(&kbdc->aux);
}

void empty_both_buffers(kbdc_state* kbdc, int ms) {
    drain(kbdc, ms, false, false);
    empty(&kbdc->kbd);
    empty(&kbdc->aux);
}

int reset_kbd(kbdc_state* kbdc) {
    int c = -1;
    for (int retry = 3; retry > 0; retry--) {
        empty_both_buffers(kbdc, 10);
        if (!write_kbd_command(kbdc, KBDC_RESET_KBD)) continue;
        empty(&kbdc->kbd);
        c = read_controller_data(kbdc);
        if (bootverbose) log(LOG_DEBUG, "kbdc: RESET_KBD return code:%04x\n", c);
        if (c == KBD_ACK) break;
    }
    if (c != KBD_ACK) return 0;
    c = poll_result(kbdc, 200);
    if (bootverbose) log(LOG_DEBUG, "kbdc: RESET_KBD status:%04x\n", c);
    return c == KBD_RESET_DONE ? 1 : 0;
}

int reset_aux_dev(kbdc_state* kbdc) {
    int c = -1;
    for (int retry = 3; retry > 0; retry--) {
        empty_both_buffers(kbdc, 10);
        if (!write_aux_command(kbdc, PSMC_RESET_DEV)) continue;
        empty(&kbdc->aux);
        c = -1;
        for (int again = 5; again > 0 && c == -1; again--) {
            await_aux_byte(kbdc, 200);
            c = read_aux_data_no_wait(kbdc);
        }
        if (bootverbose) log(LOG_DEBUG, "kbdc: RESET_AUX return code:%04x\n", c);
        if (c == PSM_ACK) break;
    }
    if (c != PSM_ACK) return 0;
    c = -1;
    for (int again = 5; again > 0 && c == -1; again--) {
        await_aux_byte(kbdc, 200);
        c = read_aux_data_no_wait(kbdc);
    }
    if (bootverbose) log(LOG_DEBUG, "kbdc: RESET_AUX status:%04x\n", c);
    if (c != PSM_RESET_DONE) return 0;
    c = read_aux_data(kbdc);
    if (bootverbose) log(LOG_DEBUG, "kbdc: RESET_AUX ID:%04x\n", c);
    return 1;
}

bool test_controller(kbdc_state* kbdc) {
    int c = controller_test(kbdc, KBDC_DIAGNOSE, 200);
    if (bootverbose) log(LOG_DEBUG, "kbdc: DIAGNOSE status:%04x\n", c);
    return c == KBD_DIAG_DONE;
}

int test_kbd_port(kbdc_state* kbdc) {
    int c = controller_test(kbdc, KBDC_TEST_KBD_PORT, 0);
    if (bootverbose) log(LOG_DEBUG, "kbdc: TEST_KBD_PORT status:%04x\n", c);
    return c;
}

int test_aux_port(kbdc_state* kbdc) {
    int c = controller_test(kbdc, KBDC_TEST_AUX_PORT, 0);
    if (bootverbose) log(LOG_DEBUG, "kbdc: TEST_AUX_PORT status:%04x\n", c);
    return c;
}

int get_controller_command_byte(kbdc_state* kbdc) {
    if (kbdc->command_byte != -1) return kbdc->command_byte;
    if (!write_controller_command(kbdc, KBDC_GET_COMMAND_BYTE)) return -1;
    empty(&kbdc->kbd);
    kbdc->command_byte = read_controller_data(kbdc);
    return kbdc->command_byte;
}

int set_controller_command_byte(kbdc_state* kbdc, int mask, int value) {
    if (get_controller_command_byte(kbdc) == -1) return 0;
    int command = (kbdc->command_byte & ~mask) | (value & mask);
    if ((command & KBD_DISABLE_KBD_PORT) && !write_controller_command(kbdc, KBDC_DISABLE_KBD_PORT)) return 0;
    if (!write_controller_command(kbdc, KBDC_SET_COMMAND_BYTE)) return 0;
    if (!write_controller_data(kbdc, command)) return 0;
    kbdc->command_byte = command;
    if (bootverbose) log(LOG_DEBUG, "kbdc: new command byte:%04x (set_controller...)\n", command);
    return 1;
}

int setup_kbd_port(kbdc_state* kbdc, bool port, bool intr) {
    return set_controller_command_byte(kbdc, KBD_KBD_CONTROL_BITS,
                                       (port ? KBD_ENABLE_KBD_PORT : KBD_DISABLE_KBD_PORT) |
                                           (intr ? KBD_ENABLE_KBD_INT : KBD_DISABLE_KBD_INT));
}

}  // namespace rk
