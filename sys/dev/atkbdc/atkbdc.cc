// Controller access: every poll of the status port is followed by a short wait, and bytes meant
// for the other device are queued, never dropped, while one device is being served.
#include "dev/atkbdc/atkbdc.h"

#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

constexpr int KBDC_DELAYTIME = 20, KBDD_DELAYTIME = 7;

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

int wait_for_aux_ack(kbdc_state* k) {
    for (int retry = 10000; retry > 0; retry--) {
        uint8_t f = status(k) & (KBDS_ANY_BUFFER_FULL | KBDS_AUX_BUFFER_FULL);
        if (f & KBDS_ANY_BUFFER_FULL) {
            delay(k, KBDD_DELAYTIME);
            int b = data(k);
            if (f & KBDS_AUX_BUFFER_FULL) {
                if (b == PSM_ACK || b == PSM_RESEND || b == 0xfc) return b;
                add_to_queue(&k->aux, b);
            } else {
                add_to_queue(&k->kbd, b);
            }
        }
        delay(k, KBDC_DELAYTIME);
    }
    return -1;
}

// Reads until no byte has come for ms milliseconds; with 0, takes what is waiting now.
void drain(kbdc_state* k, int ms, bool keep_kbd, bool keep_aux) {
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

kbdc_state* atkbdc_open(int unit) {
    if (unit != 0 || default_kbdc.io == nullptr) return nullptr;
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

void empty_aux_buffer(kbdc_state* kbdc, int ms) {
    drain(kbdc, ms, true, false);
    empty(&kbdc->aux);
}

void empty_both_buffers(kbdc_state* kbdc, int ms) {
    drain(kbdc, ms, false, false);
    empty(&kbdc->kbd);
    empty(&kbdc->aux);
}

int reset_aux_dev(kbdc_state* kbdc) {
    int c = -1;
    for (int retry = 3; retry > 0; retry--) {
        empty_both_buffers(kbdc, 10);
        if (!write_aux_command(kbdc, PSMC_RESET_DEV)) continue;
        empty(&kbdc->aux);
        c = -1;
        for (int again = 5; again > 0 && c == -1; again--) {
            delay(kbdc, 200 * 1000);
            c = read_aux_data_no_wait(kbdc);
        }
        if (bootverbose) log(LOG_DEBUG, "kbdc: RESET_AUX return code:%04x\n", c);
        if (c == PSM_ACK) break;
    }
    if (c != PSM_ACK) return 0;
    c = -1;
    for (int again = 5; again > 0 && c == -1; again--) {
        delay(kbdc, 200 * 1000);
        c = read_aux_data_no_wait(kbdc);
    }
    if (bootverbose) log(LOG_DEBUG, "kbdc: RESET_AUX status:%04x\n", c);
    if (c != PSM_RESET_DONE) return 0;
    c = read_aux_data(kbdc);
    if (bootverbose) log(LOG_DEBUG, "kbdc: RESET_AUX ID:%04x\n", c);
    return 1;
}

int test_aux_port(kbdc_state* kbdc) {
    for (int retry = 3; retry > 0; retry--) {
        empty_both_buffers(kbdc, 10);
        if (write_controller_command(kbdc, KBDC_TEST_AUX_PORT)) break;
    }
    empty(&kbdc->kbd);
    int c = -1;
    for (int again = 5; again > 0 && c == -1; again--) c = read_controller_data(kbdc);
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
    return 1;
}

}  // namespace rk
