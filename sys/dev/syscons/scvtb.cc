// Text buffers of 16-bit cells (character low, attribute high): a screen's own memory, a view
// of the adapter's text window, or a ring of lines for the scroll-back.
#include "dev/syscons/syscons.h"

#include "kern/support/malloc.h"
#include "kern/systm.h"

namespace rk {

namespace {

// The frame-buffer view is adapter memory: copied and filled a word at a time.
void cell_move(uint16_t* dst, const uint16_t* src, int count) {
    if (count <= 0) return;
    auto* d = reinterpret_cast<volatile uint16_t*>(dst);
    auto* s = reinterpret_cast<const volatile uint16_t*>(src);
    if (d < s) {
        for (int i = 0; i < count; i++) d[i] = s[i];
    } else if (d > s) {
        for (int i = count - 1; i >= 0; i--) d[i] = s[i];
    }
}

void fillw(uint16_t* p, uint16_t v, int count) {
    auto* d = reinterpret_cast<volatile uint16_t*>(p);
    for (int i = 0; i < count; i++) d[i] = v;
}

uint16_t cell(int c, int a) { return static_cast<uint16_t>((c & 0xff) | (a & 0xff00)); }

}  // namespace

// Storage that cannot be had without sleeping leaves the buffer invalid: a valid buffer
// always has its cells.
void sc_vtb_init(sc_vtb* vtb, int type, int cols, int rows, void* buf, int wait) {
    vtb->vtb_flags = 0;
    vtb->vtb_type = type;
    vtb->vtb_cols = cols;
    vtb->vtb_rows = rows;
    vtb->vtb_size = cols * rows;
    vtb->vtb_buffer = 0;
    vtb->vtb_tail = 0;
    switch (type) {
    case VTB_MEMORY: case VTB_RINGBUFFER:
        if (buf == nullptr && vtb->vtb_size > 0) {
            buf = malloc(static_cast<unsigned long>(vtb->vtb_size) * 2, M_DEVBUF,
                         (wait ? M_WAITOK : M_NOWAIT) | M_ZERO);
            if (buf == nullptr) return;
            vtb->vtb_flags |= 0x100;  // ours to free
        }
        vtb->vtb_buffer = reinterpret_cast<uintptr_t>(buf);
        vtb->vtb_flags |= VTB_VALID;
        break;
    case VTB_FRAMEBUFFER:
        vtb->vtb_buffer = reinterpret_cast<uintptr_t>(buf);
        vtb->vtb_flags |= VTB_VALID;
        break;
    default:
        break;
    }
}

void sc_vtb_destroy(sc_vtb* vtb) {
    uintptr_t p = vtb->vtb_buffer;
    bool owned = vtb->vtb_flags & 0x100;
    vtb->vtb_flags = 0;
    vtb->vtb_cols = vtb->vtb_rows = vtb->vtb_size = 0;
    vtb->vtb_tail = 0;
    vtb->vtb_buffer = 0;
    if ((vtb->vtb_type == VTB_MEMORY || vtb->vtb_type == VTB_RINGBUFFER) && owned && p != 0)
        free(reinterpret_cast<void*>(p), M_DEVBUF);
    vtb->vtb_type = 0;
}

size_t sc_vtb_size(int cols, int rows) { return static_cast<size_t>(cols) * static_cast<size_t>(rows) * 2; }

uint16_t* sc_vtb_pointer(const sc_vtb* vtb, int at) { return reinterpret_cast<uint16_t*>(vtb->vtb_buffer) + at; }

int sc_vtb_pos(const sc_vtb* vtb, int pos, int offset) {
    if (vtb->vtb_size <= 0) return 0;
    return (pos + offset + vtb->vtb_size) % vtb->vtb_size;
}

int sc_vtb_getc(const sc_vtb* vtb, int at) {
    return *reinterpret_cast<const volatile uint16_t*>(sc_vtb_pointer(vtb, at)) & 0x00ff;
}
int sc_vtb_geta(const sc_vtb* vtb, int at) {
    return *reinterpret_cast<const volatile uint16_t*>(sc_vtb_pointer(vtb, at)) & 0xff00;
}

void sc_vtb_putc(sc_vtb* vtb, int at, int c, int a) {
    *reinterpret_cast<volatile uint16_t*>(sc_vtb_pointer(vtb, at)) = cell(c, a);
}

uint16_t* sc_vtb_putchar(sc_vtb*, uint16_t* p, int c, int a) {
    *reinterpret_cast<volatile uint16_t*>(p) = cell(c, a);
    return p + 1;
}

void sc_vtb_clear(sc_vtb* vtb, int c, int attr) { fillw(sc_vtb_pointer(vtb, 0), cell(c, attr), vtb->vtb_size); }

void sc_vtb_copy(const sc_vtb* from, int from_at, sc_vtb* to, int to_at, int count) {
    cell_move(sc_vtb_pointer(to, to_at), sc_vtb_pointer(from, from_at), count);
}

void sc_vtb_append(const sc_vtb* from, int from_at, sc_vtb* to, int count) {
    if (to->vtb_type != VTB_RINGBUFFER || count <= 0 || to->vtb_size <= 0) return;
    while (count > 0) {
        int len = to->vtb_size - to->vtb_tail;
        if (len > count) len = count;
        cell_move(sc_vtb_pointer(to, to->vtb_tail), sc_vtb_pointer(from, from_at), len);
        from_at += len;
        count -= len;
        to->vtb_tail = (to->vtb_tail + len) % to->vtb_size;
    }
}

void sc_vtb_seek(sc_vtb* vtb, int pos) { vtb->vtb_tail = vtb->vtb_size > 0 ? pos % vtb->vtb_size : 0; }

void sc_vtb_erase(sc_vtb* vtb, int at, int count, int c, int attr) {
    if (at + count > vtb->vtb_size) count = vtb->vtb_size - at;
    if (count <= 0) return;
    fillw(sc_vtb_pointer(vtb, at), cell(c, attr), count);
}

void sc_vtb_move(sc_vtb* vtb, int from, int to, int count) {
    if (from + count > vtb->vtb_size) count = vtb->vtb_size - from;
    if (to + count > vtb->vtb_size) count = vtb->vtb_size - to;
    if (count <= 0) return;
    cell_move(sc_vtb_pointer(vtb, to), sc_vtb_pointer(vtb, from), count);
}

void sc_vtb_delete(sc_vtb* vtb, int at, int count, int c, int attr) {
    if (at + count > vtb->vtb_size) count = vtb->vtb_size - at;
    if (count <= 0) return;
    int len = vtb->vtb_size - at - count;
    cell_move(sc_vtb_pointer(vtb, at), sc_vtb_pointer(vtb, at + count), len);
    fillw(sc_vtb_pointer(vtb, vtb->vtb_size - count), cell(c, attr), count);
}

void sc_vtb_ins(sc_vtb* vtb, int at, int count, int c, int attr) {
    if (count <= 0) return;
    if (at + count > vtb->vtb_size) {
        fillw(sc_vtb_pointer(vtb, at), cell(c, attr), vtb->vtb_size - at);
        return;
    }
    cell_move(sc_vtb_pointer(vtb, at + count), sc_vtb_pointer(vtb, at), vtb->vtb_size - at - count);
    fillw(sc_vtb_pointer(vtb, at), cell(c, attr), count);
}

}  // namespace rk
