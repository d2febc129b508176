// The remote-debugger stub: the GDB remote serial protocol over the debugger's serial port,
// polled character by character inside a stop. Memory goes byte by byte through the guarded
// access, each byte with its own recovery point, so a fault answers "E03" and the stop goes on.
#include "ddb/db_gdb.h"
#include "kern/kernel.h"
#include "kern/systm.h"

namespace rk {

namespace {

const char hexchars[] = "0123456789abcdef";
char remcomInBuffer[BUFMAX];
char remcomOutBuffer[BUFMAX];

enum : int { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI, PC, PS, CS, SS, DS, ES, NUMREGS };
uint32_t registers[NUMREGS];

int putDebugChar(int c) {
    if (gdbdev == nullptr) return 0;
    gdb_putc(c);
    return 1;
}

int getDebugChar() { return gdbdev == nullptr ? -1 : gdb_getc(); }

void getpacket(char* buffer) {
    for (;;) {
        int ch;
        while ((ch = getDebugChar()) == -1 || (ch & 0x7f) != '$') {
            if (ch == -1) {
                buffer[0] = '\0';  // no port: an empty request, never a wait
                return;
            }
        }
        unsigned checksum = 0;
        int count = 0;
        while (count < BUFMAX - 1) {
            ch = getDebugChar() & 0x7f;
            if (ch == '#') break;
            checksum = (checksum + static_cast<unsigned>(ch)) & 0xff;
            buffer[count++] = static_cast<char>(ch);
        }
        buffer[count] = '\0';
        if (ch != '#') continue;  // too long: dropped without an answer
        int x1 = hex(getDebugChar() & 0x7f), x2 = hex(getDebugChar() & 0x7f);
        if (x1 < 0 || x2 < 0 || static_cast<unsigned>((x1 << 4) + x2) != checksum) {
            putDebugChar('-');
            continue;
        }
        putDebugChar('+');
        if (count >= 3 && buffer[2] == ':') {
            putDebugChar(buffer[0]);
            putDebugChar(buffer[1]);
            memmove(buffer, buffer + 3, static_cast<size_t>(count - 3 + 1));
        }
        return;
    }
}

void putpacket(const char* buffer) {
    do {
        for (int i = 0; i < 4; i++) putDebugChar('|');
        putDebugChar('$');
        unsigned checksum = 0;
        for (const char* p = buffer; *p != '\0'; p++) {
            putDebugChar(*p);
            checksum += static_cast<u_char>(*p);
        }
        putDebugChar('#');
        putDebugChar(hexchars[(checksum >> 4) & 0xf]);
        putDebugChar(hexchars[checksum & 0xf]);
    } while (gdbdev != nullptr && (getDebugChar() & 0x7f) != '+');
}

int computeSignal(int type) {
    switch (type & ~0x100) {
    case 0:
    case 7: return 8;
    case 1:
    case 3:
    case 10: return 5;
    case 4:
    case 5: return 16;
    case 6: return 4;
    case 9:
    case 11:
    case 12:
    case 13:
    case 14: return 11;
    default: return 7;
    }
}

char* put_word(char* out, uint32_t v) { return mem2hex(reinterpret_cast<const char*>(&v), out, 4); }

void regs_from_frame(const db_regs_t* r) {
    registers[EAX] = r->tf_eax;
    registers[ECX] = r->tf_ecx;
    registers[EDX] = r->tf_edx;
    registers[EBX] = r->tf_ebx;
    registers[ESP] = r->tf_esp;
    registers[EBP] = r->tf_ebp;
    registers[ESI] = r->tf_esi;
    registers[EDI] = r->tf_edi;
    registers[PC] = r->tf_eip;
    registers[PS] = r->tf_eflags;
    registers[CS] = r->tf_cs;
    registers[SS] = r->tf_ss;
    registers[DS] = r->tf_ds;
    registers[ES] = r->tf_es;
}

void regs_to_frame(db_regs_t* r) {
    r->tf_eax = registers[EAX];
    r->tf_ecx = registers[ECX];
    r->tf_edx = registers[EDX];
    r->tf_ebx = registers[EBX];
    r->tf_esp = registers[ESP];
    r->tf_ebp = registers[EBP];
    r->tf_esi = registers[ESI];
    r->tf_edi = registers[EDI];
    r->tf_eip = registers[PC];
    r->tf_eflags = registers[PS];
    r->tf_cs = registers[CS];
    r->tf_ss = registers[SS];
    r->tf_ds = registers[DS];
    r->tf_es = registers[ES];
}

// "m addr,len": what fits the reply whole; a longer request gets the first bytes only.
void read_memory(const char* ptr, char* out) {
    uint32_t addr, length;
    if (hexToInt(&ptr, &addr) == 0 || *ptr++ != ',' || hexToInt(&ptr, &length) == 0) {
        strlcpy(out, "E01", BUFMAX);
        return;
    }
    if (length > (BUFMAX - 1) / 2) length = (BUFMAX - 1) / 2;
    if (mem2hex(reinterpret_cast<const char*>(static_cast<uintptr_t>(addr)), out, static_cast<int>(length)) == nullptr)
        strlcpy(out, "E03", BUFMAX);
}

// "M addr,len:data": refused whole when the data holds fewer digits than the length asks.
void write_memory(const char* ptr, char* out) {
    uint32_t addr, length;
    // Compared by halves: twice a huge length would wrap and let a request through unwritten.
    if (hexToInt(&ptr, &addr) == 0 || *ptr++ != ',' || hexToInt(&ptr, &length) == 0 || *ptr++ != ':' ||
        strlen(ptr) / 2 < length) {
        strlcpy(out, "E02", BUFMAX);
        return;
    }
    if (hex2mem(ptr, reinterpret_cast<char*>(static_cast<uintptr_t>(addr)), static_cast<int>(length)) == nullptr)
        strlcpy(out, "E03", BUFMAX);
    else
        strlcpy(out, "OK", BUFMAX);
}

// "P n=value": one register; anything else than a known number and 8 hex digits is refused.
void write_register(const char* ptr, char* out) {
    uint32_t regno;
    if (hexToInt(&ptr, &regno) == 0 || *ptr++ != '=' || regno >= NUMREGS || strlen(ptr) < 8) {
        strlcpy(out, "E01", BUFMAX);
        return;
    }
    (void)hex2mem(ptr, reinterpret_cast<char*>(&registers[regno]), 4);
    strlcpy(out, "OK", BUFMAX);
}

}  // namespace

int hex(int ch) {
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

int hexToInt(const char** ptr, uint32_t* intValue) {
    int numChars = 0;
    *intValue = 0;
    for (int v; (v = hex(**ptr)) >= 0; (*ptr)++) {
        *intValue = (*intValue << 4) | static_cast<uint32_t>(v);
        numChars++;
    }
    return numChars;
}

int get_char(const char* addr) {
    char c;
    if (db_setjmp(&db_jmpbuf_cmd) != 0) return -1;
    db_read_bytes(static_cast<db_addr_t>(reinterpret_cast<uintptr_t>(addr)), 1, &c);
    return static_cast<u_char>(c);
}

int set_char(char* addr, int val) {
    char c = static_cast<char>(val);
    if (db_setjmp(&db_jmpbuf_cmd) != 0) return -1;
    db_write_bytes(static_cast<db_addr_t>(reinterpret_cast<uintptr_t>(addr)), 1, &c);
    return 0;
}

char* mem2hex(const char* mem, char* buf, int count) {
    for (int i = 0; i < count; i++) {
        int ch = get_char(mem++);
        if (ch == -1) return nullptr;
        *buf++ = hexchars[ch >> 4];
        *buf++ = hexchars[ch & 0xf];
    }
    *buf = '\0';
    return buf;
}

const char* hex2mem(const char* buf, char* mem, int count) {
    for (int i = 0; i < count; i++) {
        int hi = hex(*buf++);
        int lo = hex(*buf++);
        if (hi < 0 || lo < 0 || set_char(mem++, (hi << 4) + lo) == -1) return nullptr;
    }
    return buf;
}

void gdb_handle_exception(db_regs_t* raw_regs, int type, int) {
    regs_from_frame(raw_regs);
    int sigval = computeSignal(type);
    char* ptr = remcomOutBuffer;
    *ptr++ = 'T';
    *ptr++ = hexchars[sigval >> 4];
    *ptr++ = hexchars[sigval & 0xf];
    const struct {
        const char* tag;
        int reg;
    } report[] = {{"08:", PC}, {";05:", EBP}, {";04:", ESP}};
    for (const auto& r : report) {
        strlcpy(ptr, r.tag, BUFMAX - static_cast<size_t>(ptr - remcomOutBuffer));
        ptr = put_word(ptr + strlen(r.tag), registers[r.reg]);
    }
    *ptr++ = ';';
    *ptr = '\0';

    for (;;) {
        putpacket(remcomOutBuffer);
        remcomOutBuffer[0] = '\0';
        getpacket(remcomInBuffer);
        if (gdbdev == nullptr) {
            // No line to talk on: the stop cannot be driven, so it ends.
            boothowto &= ~BOOT_REMOTE_DEBUG;
            return;
        }
        const char* in = remcomInBuffer + 1;
        switch (remcomInBuffer[0]) {
        case '?':
            remcomOutBuffer[0] = 'S';
            remcomOutBuffer[1] = hexchars[sigval >> 4];
            remcomOutBuffer[2] = hexchars[sigval & 0xf];
            remcomOutBuffer[3] = '\0';
            break;
        case 'g': {
            char* out = remcomOutBuffer;
            for (uint32_t r : registers) out = put_word(out, r);
            break;
        }
        case 'G':
            if (strlen(in) < NUMREGS * 8) strlcpy(remcomOutBuffer, "E01", BUFMAX);
            else {
                (void)hex2mem(in, reinterpret_cast<char*>(registers), NUMREGS * 4);
                strlcpy(remcomOutBuffer, "OK", BUFMAX);
            }
            break;
        case 'P': write_register(in, remcomOutBuffer); break;
        case 'm': read_memory(in, remcomOutBuffer); break;
        case 'M': write_memory(in, remcomOutBuffer); break;
        case 'c':
        case 's': {
            uint32_t addr;
            if (hexToInt(&in, &addr) != 0) registers[PC] = addr;
            if (remcomInBuffer[0] == 's') registers[PS] |= DB_PSL_T;
            else registers[PS] &= ~DB_PSL_T;
            regs_to_frame(raw_regs);
            return;
        }
        case 'D':
            // gdb takes only "OK" as a detach, and it has put back the pc of a breakpoint
            // it stopped at: the registers go back too, or the system resumes mid-instruction.
            // The trace flag of the last step goes too: nobody would take the next trap.
            putpacket("OK");
            registers[PS] &= ~DB_PSL_T;
            regs_to_frame(raw_regs);
            boothowto &= ~BOOT_REMOTE_DEBUG;
            return;
        default: break;
        }
    }
}

}  // namespace rk
