// The configuration editor's ANSI screen and keys over the console.
#include "i386/userconfig/userconfig_screen.h"

#include "i386/userconfig/userconfig.h"
#include "kern/systm.h"
#include "tty/cons.h"

namespace rk {

namespace {

// Straight to the console: the screen's escape sequences have no place in the message buffer.
void cn_puts(const char* s) {
    while (*s != '\0') cnputc(*s++);
}

}  // namespace

void scr_clear() { cn_puts("\33[H\33[J"); }

void scr_move(int row, int col) {
    char buf[16];
    snprintf(buf, sizeof buf, "\33[%d;%dH", row + 1, col + 1);
    cn_puts(buf);
}

void scr_clear_row(int row) {
    scr_move(row, 0);
    (void)scr_field("", SCREEN_COLS);
}

void scr_markup(const char* s) {
    for (; *s != '\0'; s++) {
        if (*s == '!' && (s[1] == 'b' || s[1] == 'i' || s[1] == 'n')) {
            cn_puts(s[1] == 'b' ? "\33[1m" : s[1] == 'i' ? "\33[7m" : "\33[m");
            s++;
        } else {
            cnputc(*s);
        }
    }
}

void scr_put(int row, int col, const char* markup) {
    scr_move(row, col);
    scr_markup(markup);
}

int scr_text(const char* s, int max) {
    int n = 0;
    for (; n < max && s[n] != '\0'; n++) {
        auto c = static_cast<unsigned char>(s[n]);
        // A hint name could carry an escape sequence of its own.
        cnputc(c < ' ' || c > 0x7e ? '?' : c);
    }
    return n;
}

int scr_field(const char* s, int width) {
    if (width <= 0) return 0;
    for (int n = scr_text(s, width); n < width; n++) cnputc(' ');
    return width;
}

namespace {

int cursor_key(int c) {
    switch (c) {
    case 'A': return KEY_UP;
    case 'B': return KEY_DOWN;
    case 'C': return KEY_RIGHT;
    case 'D': return KEY_LEFT;
    case -1: return KEY_EOF;
    default: return KEY_NONE;
    }
}

}  // namespace

int uc_getkey() {
    int c = uc_getc();
    switch (c) {
    case CN_KEY_UP: return KEY_UP;
    case CN_KEY_DOWN: return KEY_DOWN;
    case CN_KEY_DEL:
    case '\b':
    case 0x7f: return KEY_DEL;
    case '\r': return KEY_ENTER;
    case KEY_ESC: break;
    default: return c;
    }
    c = uc_getc();
    if (c == KEY_ESC) return KEY_ESC_ESC;
    if (c == '[' || c == 'O') return cursor_key(uc_getc());
    return c == -1 ? KEY_EOF : KEY_NONE;
}

}  // namespace rk
