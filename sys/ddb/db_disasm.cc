// The instruction printer: i386 integer and x87 instructions in AT&T syntax (source first,
// size suffixes), addresses as symbols. Table-driven: the tables give each opcode's name,
// operand kinds and size; the code reads prefixes, ModR/M and SIB and prints operand kinds.
#include "ddb/db_sym.h"
#include "kern/systm.h"

namespace rk {

namespace {

enum : short { BYTE = 0, WORD = 1, LONG = 2, QUAD = 3, SNGL = 4, DBLR = 5, EXTR = 6, SDEP = 7, NONE = 8 };

enum : int {
    E = 1, Eind = 2, Ew = 3, Eb = 4, R = 5, Rw = 6, Ri = 7, S = 8, Si = 9, A = 10, BX = 11, CL = 12, DX = 13,
    SI = 14, DI = 15, CR = 16, DR = 17, TR = 18, I = 19, Is = 20, Ib = 21, Ibs = 22, Iw = 23, O = 25, Db = 26,
    Dl = 27, o1 = 28, o3 = 29, OS = 30, El = 35, Ril = 36, Iba = 37,
};

constexpr int op1(int x) { return x; }
constexpr int op2(int x, int y) { return x | (y << 8); }
constexpr int op3(int x, int y, int z) { return x | (y << 8) | (z << 16); }

struct inst {
    const char* i_name;
    short i_has_modrm;
    short i_size;
    int i_mode;
    const void* i_extra;  // a group's names or rows, a float table, or the other name
};

// Float rows: memory-form name and size, register form kind, register-form name or names.
// ST_STI prints "%st,%st(n)", STI_ST "%st(n),%st".
enum : short { ST = 1, STI = 2, X = 3, XA = 4, ST_STI = 5, STI_ST = 6 };
struct finst {
    const char* f_name;
    short f_size;
    short f_rrmode;
    const void* f_rrname;
};

const char* const db_Grp6[] = {"sldt", "str", "lldt", "ltr", "verr", "verw", "", ""};
const char* const db_Grp7[] = {"sgdt", "sidt", "lgdt", "lidt", "smsw", "", "lmsw", "invlpg"};
const char* const db_Grp8[] = {"", "", "", "", "bt", "bts", "btr", "btc"};
const char* const db_Grp9[] = {"", "cmpxchg8b", "", "", "", "", "", ""};
const char* const db_Grp1[] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
const char* const db_Grp2[] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "shl", "sar"};

const inst db_bad_inst = {"", 0, NONE, 0, nullptr};

const inst db_inst_0f0x[] = {
    {"", 1, NONE, op1(Ew), db_Grp6}, {"", 1, NONE, op1(Ew), db_Grp7}, {"lar", 1, LONG, op2(E, R), nullptr},
    {"lsl", 1, LONG, op2(E, R), nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
    {"clts", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"invd", 0, NONE, 0, nullptr},
    {"wbinvd", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
    {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
};
const inst db_inst_0f2x[] = {
    {"mov", 1, LONG, op2(CR, El), nullptr}, {"mov", 1, LONG, op2(DR, El), nullptr},
    {"mov", 1, LONG, op2(El, CR), nullptr}, {"mov", 1, LONG, op2(El, DR), nullptr},
    {"mov", 1, LONG, op2(TR, El), nullptr}, {"", 0, NONE, 0, nullptr},
    {"mov", 1, LONG, op2(El, TR), nullptr}, {"", 0, NONE, 0, nullptr},
    {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
    {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
};
const inst db_inst_0f3x[] = {
    {"wrmsr", 0, NONE, 0, nullptr}, {"rdtsc", 0, NONE, 0, nullptr}, {"rdmsr", 0, NONE, 0, nullptr},
    {"rdpmc", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
    {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
    {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
    {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
};
#define JCC(n) {n, 0, NONE, op1(Dl), nullptr}
const inst db_inst_0f8x[] = {
    JCC("jo"), JCC("jno"), JCC("jb"), JCC("jnb"), JCC("jz"), JCC("jnz"), JCC("jbe"), JCC("jnbe"),
    JCC("js"), JCC("jns"), JCC("jp"), JCC("jnp"), JCC("jl"), JCC("jnl"), JCC("jle"), JCC("jnle"),
};
#undef JCC
#define SETCC(n) {n, 1, NONE, op1(Eb), nullptr}
const inst db_inst_0f9x[] = {
    SETCC("seto"), SETCC("setno"), SETCC("setb"), SETCC("setnb"), SETCC("setz"), SETCC("setnz"),
    SETCC("setbe"), SETCC("setnbe"), SETCC("sets"), SETCC("setns"), SETCC("setp"), SETCC("setnp"),
    SETCC("setl"), SETCC("setnl"), SETCC("setle"), SETCC("setnle"),
};
#undef SETCC
const inst db_inst_0fax[] = {
    {"push", 0, NONE, op1(Si), nullptr}, {"pop", 0, NONE, op1(Si), nullptr}, {"cpuid", 0, NONE, 0, nullptr},
    {"bt", 1, LONG, op2(R, E), nullptr}, {"shld", 1, LONG, op3(Ib, R, E), nullptr},
    {"shld", 1, LONG, op3(CL, R, E), nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
    {"push", 0, NONE, op1(Si), nullptr}, {"pop", 0, NONE, op1(Si), nullptr}, {"rsm", 0, NONE, 0, nullptr},
    {"bts", 1, LONG, op2(R, E), nullptr}, {"shrd", 1, LONG, op3(Ib, R, E), nullptr},
    {"shrd", 1, LONG, op3(CL, R, E), nullptr}, {"", 0, NONE, 0, nullptr}, {"imul", 1, LONG, op2(E, R), nullptr},
};
const inst db_inst_0fbx[] = {
    {"cmpxchg", 1, BYTE, op2(R, E), nullptr}, {"cmpxchg", 1, LONG, op2(R, E), nullptr},
    {"lss", 1, LONG, op2(E, R), nullptr}, {"btr", 1, LONG, op2(R, E), nullptr},
    {"lfs", 1, LONG, op2(E, R), nullptr}, {"lgs", 1, LONG, op2(E, R), nullptr},
    {"movzb", 1, LONG, op2(Eb, R), nullptr}, {"movzw", 1, LONG, op2(Ew, R), nullptr},
    {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 1, LONG, op2(Ib, E), db_Grp8},
    {"btc", 1, LONG, op2(R, E), nullptr}, {"bsf", 1, LONG, op2(E, R), nullptr},
    {"bsr", 1, LONG, op2(E, R), nullptr}, {"movsb", 1, LONG, op2(Eb, R), nullptr},
    {"movsw", 1, LONG, op2(Ew, R), nullptr},
};
const inst db_inst_0fcx[] = {
    {"xadd", 1, BYTE, op2(R, E), nullptr}, {"xadd", 1, LONG, op2(R, E), nullptr}, {"", 0, NONE, 0, nullptr},
    {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr}, {"", 0, NONE, 0, nullptr},
    {"", 1, NONE, op1(E), db_Grp9}, {"bswap", 0, LONG, op1(Ril), nullptr}, {"bswap", 0, LONG, op1(Ril), nullptr},
    {"bswap", 0, LONG, op1(Ril), nullptr}, {"bswap", 0, LONG, op1(Ril), nullptr},
    {"bswap", 0, LONG, op1(Ril), nullptr}, {"bswap", 0, LONG, op1(Ril), nullptr},
    {"bswap", 0, LONG, op1(Ril), nullptr}, {"bswap", 0, LONG, op1(Ril), nullptr},
};
const inst* const db_inst_0f[16] = {db_inst_0f0x, nullptr, db_inst_0f2x, db_inst_0f3x, nullptr, nullptr,
                                    nullptr, nullptr, db_inst_0f8x, db_inst_0f9x, db_inst_0fax, db_inst_0fbx,
                                    db_inst_0fcx, nullptr, nullptr, nullptr};

// Float register-form name tables.
const char* const db_Esc92[] = {"fnop", "", "", "", "", "", "", ""};
const char* const db_Esc94[] = {"fchs", "fabs", "", "", "ftst", "fxam", "", ""};
const char* const db_Esc95[] = {"fld1", "fldl2t", "fldl2e", "fldpi", "fldlg2", "fldln2", "fldz", ""};
const char* const db_Esc96[] = {"f2xm1", "fyl2x", "fptan", "fpatan", "fxtract", "fprem1", "fdecstp", "fincstp"};
const char* const db_Esc97[] = {"fprem", "fyl2xp1", "fsqrt", "fsincos", "frndint", "fscale", "fsin", "fcos"};
const char* const db_Esca5[] = {"", "fucompp", "", "", "", "", "", ""};
const char* const db_Escb4[] = {"fneni", "fndisi", "fnclex", "fninit", "fsetpm", "", "", ""};
const char* const db_Esce3[] = {"", "fcompp", "", "", "", "", "", ""};
const char* const db_Escf4[] = {"fnstsw", "", "", "", "", "", "", ""};

const finst db_Esc8[] = {{"fadd", SNGL, STI_ST, nullptr}, {"fmul", SNGL, STI_ST, nullptr},
                         {"fcom", SNGL, STI_ST, nullptr}, {"fcomp", SNGL, STI_ST, nullptr},
                         {"fsub", SNGL, STI_ST, nullptr}, {"fsubr", SNGL, STI_ST, nullptr},
                         {"fdiv", SNGL, STI_ST, nullptr}, {"fdivr", SNGL, STI_ST, nullptr}};
const finst db_Esc9[] = {{"fld", SNGL, STI, nullptr},   {"", NONE, STI, "fxch"},       {"fst", SNGL, X, db_Esc92},
                         {"fstp", SNGL, 0, nullptr},    {"fldenv", NONE, X, db_Esc94}, {"fldcw", NONE, X, db_Esc95},
                         {"fnstenv", NONE, X, db_Esc96}, {"fnstcw", NONE, X, db_Esc97}};
const finst db_Esca[] = {{"fiadd", LONG, 0, nullptr}, {"fimul", LONG, 0, nullptr}, {"ficom", LONG, 0, nullptr},
                         {"ficomp", LONG, 0, nullptr}, {"fisub", LONG, 0, nullptr}, {"fisubr", LONG, X, db_Esca5},
                         {"fidiv", LONG, 0, nullptr}, {"fidivr", LONG, 0, nullptr}};
const finst db_Escb[] = {{"fild", LONG, 0, nullptr},  {"", NONE, 0, nullptr},       {"fist", LONG, 0, nullptr},
                         {"fistp", LONG, 0, nullptr}, {"", WORD, X, db_Escb4},      {"fld", EXTR, 0, nullptr},
                         {"", WORD, 0, nullptr},      {"fstp", EXTR, 0, nullptr}};
const finst db_Escc[] = {{"fadd", DBLR, ST_STI, nullptr}, {"fmul", DBLR, ST_STI, nullptr},
                         {"fcom", DBLR, 0, nullptr},      {"fcomp", DBLR, 0, nullptr},
                         {"fsub", DBLR, ST_STI, "fsubr"}, {"fsubr", DBLR, ST_STI, "fsub"},
                         {"fdiv", DBLR, ST_STI, "fdivr"}, {"fdivr", DBLR, ST_STI, "fdiv"}};
const finst db_Escd[] = {{"fld", DBLR, STI, "ffree"}, {"", NONE, 0, nullptr},         {"fst", DBLR, STI, nullptr},
                         {"fstp", DBLR, STI, nullptr}, {"frstor", NONE, STI, "fucom"}, {"", NONE, STI, "fucomp"},
                         {"fnsave", NONE, 0, nullptr}, {"fnstsw", NONE, 0, nullptr}};
const finst db_Esce[] = {{"fiadd", WORD, ST_STI, "faddp"}, {"fimul", WORD, ST_STI, "fmulp"},
                         {"ficom", WORD, 0, nullptr},      {"ficomp", WORD, X, db_Esce3},
                         {"fisub", WORD, ST_STI, "fsubrp"}, {"fisubr", WORD, ST_STI, "fsubp"},
                         {"fidiv", WORD, ST_STI, "fdivrp"}, {"fidivr", WORD, ST_STI, "fdivp"}};
const finst db_Escf[] = {{"fild", WORD, 0, nullptr},  {"", NONE, 0, nullptr},   {"fist", WORD, 0, nullptr},
                         {"fistp", WORD, 0, nullptr}, {"fbld", NONE, XA, db_Escf4}, {"fild", QUAD, 0, nullptr},
                         {"fbstp", NONE, 0, nullptr}, {"fistp", QUAD, 0, nullptr}};
const finst* const db_Esc_inst[] = {db_Esc8, db_Esc9, db_Esca, db_Escb, db_Escc, db_Escd, db_Esce, db_Escf};

const inst db_Grp3[] = {{"test", 1, NONE, op2(I, E), nullptr}, {"test", 1, NONE, op2(I, E), nullptr},
                        {"not", 1, NONE, op1(E), nullptr},     {"neg", 1, NONE, op1(E), nullptr},
                        {"mul", 1, NONE, op2(E, A), nullptr},  {"imul", 1, NONE, op2(E, A), nullptr},
                        {"div", 1, NONE, op2(E, A), nullptr},  {"idiv", 1, NONE, op2(E, A), nullptr}};
const inst db_Grp4[] = {{"inc", 1, BYTE, op1(E), nullptr}, {"dec", 1, BYTE, op1(E), nullptr},
                        {"", 1, NONE, 0, nullptr},          {"", 1, NONE, 0, nullptr},
                        {"", 1, NONE, 0, nullptr},          {"", 1, NONE, 0, nullptr},
                        {"", 1, NONE, 0, nullptr},          {"", 1, NONE, 0, nullptr}};
const inst db_Grp5[] = {{"inc", 1, LONG, op1(E), nullptr},     {"dec", 1, LONG, op1(E), nullptr},
                        {"call", 1, LONG, op1(Eind), nullptr}, {"lcall", 1, LONG, op1(Eind), nullptr},
                        {"jmp", 1, LONG, op1(Eind), nullptr},  {"ljmp", 1, LONG, op1(Eind), nullptr},
                        {"push", 1, LONG, op1(E), nullptr},    {"", 1, NONE, 0, nullptr}};

#define ALU(n)                                                                                           \
    {n, 1, BYTE, op2(R, E), nullptr}, {n, 1, LONG, op2(R, E), nullptr}, {n, 1, BYTE, op2(E, R), nullptr}, \
        {n, 1, LONG, op2(E, R), nullptr}, {n, 0, BYTE, op2(I, A), nullptr}, {n, 0, LONG, op2(Is, A), nullptr}
#define NONAME {"", 0, NONE, 0, nullptr}
#define R8(n, s, m) {n, 0, s, op1(m), nullptr}, {n, 0, s, op1(m), nullptr}, {n, 0, s, op1(m), nullptr}, \
    {n, 0, s, op1(m), nullptr}, {n, 0, s, op1(m), nullptr}, {n, 0, s, op1(m), nullptr},                \
    {n, 0, s, op1(m), nullptr}, {n, 0, s, op1(m), nullptr}

const inst db_inst_table[256] = {
    /*00*/ ALU("add"), {"push", 0, NONE, op1(Si), nullptr}, {"pop", 0, NONE, op1(Si), nullptr},
    /*08*/ ALU("or"), {"push", 0, NONE, op1(Si), nullptr}, NONAME,
    /*10*/ ALU("adc"), {"push", 0, NONE, op1(Si), nullptr}, {"pop", 0, NONE, op1(Si), nullptr},
    /*18*/ ALU("sbb"), {"push", 0, NONE, op1(Si), nullptr}, {"pop", 0, NONE, op1(Si), nullptr},
    /*20*/ ALU("and"), NONAME, {"daa", 0, NONE, 0, nullptr},
    /*28*/ ALU("sub"), NONAME, {"das", 0, NONE, 0, nullptr},
    /*30*/ ALU("xor"), NONAME, {"aaa", 0, NONE, 0, nullptr},
    /*38*/ ALU("cmp"), NONAME, {"aas", 0, NONE, 0, nullptr},
    /*40*/ R8("inc", LONG, Ri),
    /*48*/ R8("dec", LONG, Ri),
    /*50*/ R8("push", LONG, Ri),
    /*58*/ R8("pop", LONG, Ri),
    /*60*/ {"pusha", 0, LONG, 0, nullptr}, {"popa", 0, LONG, 0, nullptr}, {"bound", 1, LONG, op2(E, R), nullptr},
    {"arpl", 1, NONE, op2(Rw, Ew), nullptr}, NONAME, NONAME, NONAME, NONAME,
    /*68*/ {"push", 0, LONG, op1(I), nullptr}, {"imul", 1, LONG, op3(I, E, R), nullptr},
    {"push", 0, LONG, op1(Ibs), nullptr}, {"imul", 1, LONG, op3(Ibs, E, R), nullptr},
    {"ins", 0, BYTE, op2(DX, DI), nullptr}, {"ins", 0, LONG, op2(DX, DI), nullptr},
    {"outs", 0, BYTE, op2(SI, DX), nullptr}, {"outs", 0, LONG, op2(SI, DX), nullptr},
    /*70*/ {"jo", 0, NONE, op1(Db), nullptr}, {"jno", 0, NONE, op1(Db), nullptr}, {"jb", 0, NONE, op1(Db), nullptr},
    {"jnb", 0, NONE, op1(Db), nullptr}, {"jz", 0, NONE, op1(Db), nullptr}, {"jnz", 0, NONE, op1(Db), nullptr},
    {"jbe", 0, NONE, op1(Db), nullptr}, {"jnbe", 0, NONE, op1(Db), nullptr},
    /*78*/ {"js", 0, NONE, op1(Db), nullptr}, {"jns", 0, NONE, op1(Db), nullptr}, {"jp", 0, NONE, op1(Db), nullptr},
    {"jnp", 0, NONE, op1(Db), nullptr}, {"jl", 0, NONE, op1(Db), nullptr}, {"jnl", 0, NONE, op1(Db), nullptr},
    {"jle", 0, NONE, op1(Db), nullptr}, {"jnle", 0, NONE, op1(Db), nullptr},
    /*80*/ {"", 1, BYTE, op2(I, E), db_Grp1}, {"", 1, LONG, op2(I, E), db_Grp1}, {"", 1, BYTE, op2(I, E), db_Grp1},
    {"", 1, LONG, op2(Ibs, E), db_Grp1}, {"test", 1, BYTE, op2(R, E), nullptr}, {"test", 1, LONG, op2(R, E), nullptr},
    {"xchg", 1, BYTE, op2(R, E), nullptr}, {"xchg", 1, LONG, op2(R, E), nullptr},
    /*88*/ {"mov", 1, BYTE, op2(R, E), nullptr}, {"mov", 1, LONG, op2(R, E), nullptr},
    {"mov", 1, BYTE, op2(E, R), nullptr}, {"mov", 1, LONG, op2(E, R), nullptr}, {"mov", 1, NONE, op2(S, Ew), nullptr},
    {"lea", 1, LONG, op2(E, R), nullptr}, {"mov", 1, NONE, op2(Ew, S), nullptr}, {"pop", 1, LONG, op1(E), nullptr},
    /*90*/ {"nop", 0, NONE, 0, nullptr}, {"xchg", 0, LONG, op2(A, Ri), nullptr}, {"xchg", 0, LONG, op2(A, Ri), nullptr},
    {"xchg", 0, LONG, op2(A, Ri), nullptr}, {"xchg", 0, LONG, op2(A, Ri), nullptr},
    {"xchg", 0, LONG, op2(A, Ri), nullptr}, {"xchg", 0, LONG, op2(A, Ri), nullptr},
    {"xchg", 0, LONG, op2(A, Ri), nullptr},
    /*98*/ {"cbw", 0, SDEP, 0, "cwde"}, {"cwd", 0, SDEP, 0, "cdq"}, {"lcall", 0, NONE, op1(OS), nullptr},
    {"wait", 0, NONE, 0, nullptr}, {"pushf", 0, LONG, 0, nullptr}, {"popf", 0, LONG, 0, nullptr},
    {"sahf", 0, NONE, 0, nullptr}, {"lahf", 0, NONE, 0, nullptr},
    /*a0*/ {"mov", 0, BYTE, op2(O, A), nullptr}, {"mov", 0, LONG, op2(O, A), nullptr},
    {"mov", 0, BYTE, op2(A, O), nullptr}, {"mov", 0, LONG, op2(A, O), nullptr},
    {"movs", 0, BYTE, op2(SI, DI), nullptr}, {"movs", 0, LONG, op2(SI, DI), nullptr},
    {"cmps", 0, BYTE, op2(SI, DI), nullptr}, {"cmps", 0, LONG, op2(SI, DI), nullptr},
    /*a8*/ {"test", 0, BYTE, op2(I, A), nullptr}, {"test", 0, LONG, op2(I, A), nullptr},
    {"stos", 0, BYTE, op1(DI), nullptr}, {"stos", 0, LONG, op1(DI), nullptr}, {"lods", 0, BYTE, op1(SI), nullptr},
    {"lods", 0, LONG, op1(SI), nullptr}, {"scas", 0, BYTE, op1(DI), nullptr}, {"scas", 0, LONG, op1(DI), nullptr},
    /*b0*/ {"mov", 0, BYTE, op2(I, Ri), nullptr}, {"mov", 0, BYTE, op2(I, Ri), nullptr},
    {"mov", 0, BYTE, op2(I, Ri), nullptr}, {"mov", 0, BYTE, op2(I, Ri), nullptr},
    {"mov", 0, BYTE, op2(I, Ri), nullptr}, {"mov", 0, BYTE, op2(I, Ri), nullptr},
    {"mov", 0, BYTE, op2(I, Ri), nullptr}, {"mov", 0, BYTE, op2(I, Ri), nullptr},
    /*b8*/ {"mov", 0, LONG, op2(I, Ri), nullptr}, {"mov", 0, LONG, op2(I, Ri), nullptr},
    {"mov", 0, LONG, op2(I, Ri), nullptr}, {"mov", 0, LONG, op2(I, Ri), nullptr},
    {"mov", 0, LONG, op2(I, Ri), nullptr}, {"mov", 0, LONG, op2(I, Ri), nullptr},
    {"mov", 0, LONG, op2(I, Ri), nullptr}, {"mov", 0, LONG, op2(I, Ri), nullptr},
    /*c0*/ {"", 1, BYTE, op2(Ib, E), db_Grp2}, {"", 1, LONG, op2(Ib, E), db_Grp2}, {"ret", 0, NONE, op1(Iw), nullptr},
    {"ret", 0, NONE, 0, nullptr}, {"les", 1, LONG, op2(E, R), nullptr}, {"lds", 1, LONG, op2(E, R), nullptr},
    {"mov", 1, BYTE, op2(I, E), nullptr}, {"mov", 1, LONG, op2(I, E), nullptr},
    /*c8*/ {"enter", 0, NONE, op2(Iw, Ib), nullptr}, {"leave", 0, NONE, 0, nullptr},
    {"lret", 0, NONE, op1(Iw), nullptr}, {"lret", 0, NONE, 0, nullptr}, {"int", 0, NONE, op1(o3), nullptr},
    {"int", 0, NONE, op1(Ib), nullptr}, {"into", 0, NONE, 0, nullptr}, {"iret", 0, NONE, 0, nullptr},
    /*d0*/ {"", 1, BYTE, op2(o1, E), db_Grp2}, {"", 1, LONG, op2(o1, E), db_Grp2},
    {"", 1, BYTE, op2(CL, E), db_Grp2}, {"", 1, LONG, op2(CL, E), db_Grp2}, {"aam", 0, NONE, op1(Iba), nullptr},
    {"aad", 0, NONE, op1(Iba), nullptr}, {".byte\t0xd6", 0, NONE, 0, nullptr}, {"xlat", 0, BYTE, op1(BX), nullptr},
    /*d8*/ {"", 1, NONE, 0, db_Esc8}, {"", 1, NONE, 0, db_Esc9}, {"", 1, NONE, 0, db_Esca},
    {"", 1, NONE, 0, db_Escb}, {"", 1, NONE, 0, db_Escc}, {"", 1, NONE, 0, db_Escd}, {"", 1, NONE, 0, db_Esce},
    {"", 1, NONE, 0, db_Escf},
    /*e0*/ {"loopne", 0, NONE, op1(Db), nullptr}, {"loope", 0, NONE, op1(Db), nullptr},
    {"loop", 0, NONE, op1(Db), nullptr}, {"jcxz", 0, SDEP, op1(Db), "jecxz"}, {"in", 0, BYTE, op2(Ib, A), nullptr},
    {"in", 0, LONG, op2(Ib, A), nullptr}, {"out", 0, BYTE, op2(A, Ib), nullptr}, {"out", 0, LONG, op2(A, Ib), nullptr},
    /*e8*/ {"call", 0, NONE, op1(Dl), nullptr}, {"jmp", 0, NONE, op1(Dl), nullptr}, {"ljmp", 0, NONE, op1(OS), nullptr},
    {"jmp", 0, NONE, op1(Db), nullptr}, {"in", 0, BYTE, op2(DX, A), nullptr}, {"in", 0, LONG, op2(DX, A), nullptr},
    {"out", 0, BYTE, op2(A, DX), nullptr}, {"out", 0, LONG, op2(A, DX), nullptr},
    /*f0*/ NONAME, {".byte\t0xf1", 0, NONE, 0, nullptr}, NONAME, NONAME, {"hlt", 0, NONE, 0, nullptr},
    {"cmc", 0, NONE, 0, nullptr}, {"", 1, BYTE, 0, db_Grp3}, {"", 1, LONG, 0, db_Grp3},
    /*f8*/ {"clc", 0, NONE, 0, nullptr}, {"stc", 0, NONE, 0, nullptr}, {"cli", 0, NONE, 0, nullptr},
    {"sti", 0, NONE, 0, nullptr}, {"cld", 0, NONE, 0, nullptr}, {"std", 0, NONE, 0, nullptr},
    {"", 1, NONE, 0, db_Grp4}, {"", 1, NONE, 0, db_Grp5},
};
#undef ALU
#undef NONAME
#undef R8
static_assert(sizeof db_inst_table / sizeof db_inst_table[0] == 256, "one row per opcode byte");

const char* const db_reg[3][8] = {
    {"%al", "%cl", "%dl", "%bl", "%ah", "%ch", "%dh", "%bh"},
    {"%ax", "%cx", "%dx", "%bx", "%sp", "%bp", "%si", "%di"},
    {"%eax", "%ecx", "%edx", "%ebx", "%esp", "%ebp", "%esi", "%edi"},
};
const char* const db_seg_reg[8] = {"%es", "%cs", "%ss", "%ds", "%fs", "%gs", "", ""};
const char* const db_index_reg_16[8] = {"%bx,%si", "%bx,%di", "%bp,%si", "%bp,%di", "%si", "%di", "%bp", "%bx"};
const int db_lengths[] = {1, 2, 4, 8, 4, 8, 10};

int f_mod(int b) { return b >> 6; }
int f_reg(int b) { return (b >> 3) & 7; }
int f_rm(int b) { return b & 7; }

struct i_addr {
    bool is_reg;
    int disp;
    const char* base;
    const char* index;
    int ss;
};

db_addr_t get_value_inc(db_expr_t* v, db_addr_t loc, int size, bool is_signed) {
    *v = db_get_value(loc, size, is_signed);
    return loc + static_cast<db_addr_t>(size);
}

db_addr_t db_read_address(db_addr_t loc, bool short_addr, int regmodrm, i_addr* addrp) {
    int mod = f_mod(regmodrm), rm = f_rm(regmodrm);
    db_expr_t disp;
    if (mod == 3) {
        *addrp = {true, rm, nullptr, nullptr, 0};
        return loc;
    }
    *addrp = {false, 0, nullptr, nullptr, 0};
    if (short_addr) {
        switch (mod) {
        case 0:
            if (rm == 6) {
                loc = get_value_inc(&disp, loc, 2, false);
                addrp->disp = disp;
            } else {
                addrp->base = db_index_reg_16[rm];
            }
            break;
        case 1:
            loc = get_value_inc(&disp, loc, 1, true);
            addrp->disp = disp & 0xffff;
            addrp->base = db_index_reg_16[rm];
            break;
        default:
            loc = get_value_inc(&disp, loc, 2, false);
            addrp->disp = disp;
            addrp->base = db_index_reg_16[rm];
            break;
        }
        return loc;
    }
    if (rm == 4) {
        db_expr_t sib;
        loc = get_value_inc(&sib, loc, 1, false);
        rm = sib & 7;
        int index = (sib >> 3) & 7;
        addrp->index = index == 4 ? nullptr : db_reg[LONG][index];
        addrp->ss = (sib >> 6) & 3;
    }
    switch (mod) {
    case 0:
        if (rm == 5) {
            loc = get_value_inc(&disp, loc, 4, false);
            addrp->disp = disp;
        } else {
            addrp->base = db_reg[LONG][rm];
        }
        break;
    case 1:
        loc = get_value_inc(&disp, loc, 1, true);
        addrp->disp = disp;
        addrp->base = db_reg[LONG][rm];
        break;
    default:
        loc = get_value_inc(&disp, loc, 4, false);
        addrp->disp = disp;
        addrp->base = db_reg[LONG][rm];
        break;
    }
    return loc;
}

void db_print_address(const char* seg, int size, const i_addr* addrp) {
    if (addrp->is_reg) {
        db_printf("%s", db_reg[size][addrp->disp]);
        return;
    }
    if (seg != nullptr) db_printf("%s:", seg);
    db_printsym(addrp->disp, DB_SYM_ANY);
    if (addrp->base != nullptr || addrp->index != nullptr) {
        db_printf("(");
        if (addrp->base != nullptr) db_printf("%s", addrp->base);
        if (addrp->index != nullptr) db_printf(",%s,%d", addrp->index, 1 << addrp->ss);
        db_printf(")");
    }
}

db_addr_t db_disasm_esc(db_addr_t loc, int inst, bool short_addr, int size, const char* seg) {
    db_expr_t regmodrm;
    loc = get_value_inc(&regmodrm, loc, 1, false);
    const finst* fp = &db_Esc_inst[inst - 0xd8][f_reg(regmodrm)];
    int mod = f_mod(regmodrm);
    if (mod != 3) {
        if (*fp->f_name == '\0') {
            db_printf("<bad instruction>");
            return loc;
        }
        i_addr address;
        loc = db_read_address(loc, short_addr, regmodrm, &address);
        db_printf("%s", fp->f_name);
        switch (fp->f_size) {
        case SNGL:
        case WORD: db_printf("s"); break;
        case LONG:
        case DBLR: db_printf("l"); break;
        case QUAD: db_printf("q"); break;
        case EXTR: db_printf("t"); break;
        default: break;
        }
        db_printf("\t");
        db_print_address(seg, BYTE, &address);
        (void)size;
        return loc;
    }
    const char* name = fp->f_rrname != nullptr && fp->f_rrmode != X && fp->f_rrmode != XA
                           ? static_cast<const char*>(fp->f_rrname)
                           : fp->f_name;
    int rm = f_rm(regmodrm);
    switch (fp->f_rrmode) {
    case ST_STI: db_printf("%s\t%%st,%%st(%d)", name, rm); break;
    case STI_ST: db_printf("%s\t%%st(%d),%%st", name, rm); break;
    case STI: db_printf("%s\t%%st(%d)", name, rm); break;
    case X:
    case XA: {
        const char* n = static_cast<const char* const*>(fp->f_rrname)[rm];
        if (*n == '\0') db_printf("<bad instruction>");
        else if (fp->f_rrmode == XA) db_printf("%s\t%%ax", n);
        else db_printf("%s", n);
        break;
    }
    default: db_printf("<bad instruction>"); break;
    }
    return loc;
}

}  // namespace

db_addr_t db_disasm(db_addr_t loc, bool) {
    db_expr_t inst_byte;
    const char* seg = nullptr;
    int size = LONG;
    bool short_addr = false;
    db_expr_t imm;
    for (bool prefix = true; prefix;) {
        loc = get_value_inc(&inst_byte, loc, 1, false);
        switch (inst_byte) {
        case 0x66: size = WORD; break;
        case 0x67: short_addr = true; break;
        case 0x26: seg = "%es"; break;
        case 0x2e: seg = "%cs"; break;
        case 0x36: seg = "%ss"; break;
        case 0x3e: seg = "%ds"; break;
        case 0x64: seg = "%fs"; break;
        case 0x65: seg = "%gs"; break;
        case 0xf0: db_printf("lock "); break;
        case 0xf2: db_printf("repne "); break;
        case 0xf3: db_printf("repe "); break;
        default: prefix = false; break;
        }
    }
    int opcode = inst_byte;
    if (opcode >= 0xd8 && opcode <= 0xdf) {
        loc = db_disasm_esc(loc, opcode, short_addr, size, seg);
        db_printf("\n");
        return loc;
    }
    const inst* ip;
    if (opcode == 0x0f) {
        loc = get_value_inc(&inst_byte, loc, 1, false);
        opcode = inst_byte;
        const inst* t = db_inst_0f[opcode >> 4];
        ip = t != nullptr ? &t[opcode & 0xf] : &db_bad_inst;
    } else {
        ip = &db_inst_table[opcode];
    }
    db_expr_t regmodrm = 0;
    i_addr address = {};
    if (ip->i_has_modrm) {
        loc = get_value_inc(&regmodrm, loc, 1, false);
        loc = db_read_address(loc, short_addr, regmodrm, &address);
    }
    const char* i_name = ip->i_name;
    int i_size = ip->i_size;
    int i_mode = ip->i_mode;
    if (ip->i_extra == db_Grp1 || ip->i_extra == db_Grp2 || ip->i_extra == db_Grp6 || ip->i_extra == db_Grp7 ||
        ip->i_extra == db_Grp8 || ip->i_extra == db_Grp9) {
        i_name = static_cast<const char* const*>(ip->i_extra)[f_reg(regmodrm)];
    } else if (ip->i_extra == db_Grp3) {
        const inst* g = &db_Grp3[f_reg(regmodrm)];
        i_name = g->i_name;
        i_mode = g->i_mode;
    } else if (ip->i_extra == db_Grp4 || ip->i_extra == db_Grp5) {
        const inst* g = &static_cast<const inst*>(ip->i_extra)[f_reg(regmodrm)];
        i_name = g->i_name;
        i_mode = g->i_mode;
        i_size = g->i_size;
    }
    if (i_size == SDEP) {
        db_printf("%s", size == WORD ? i_name : static_cast<const char*>(ip->i_extra));
    } else {
        db_printf("%s", i_name);
        if (i_size != NONE) {
            if (i_size == BYTE) {
                db_printf("b");
                size = BYTE;
            } else if (i_size == WORD) {
                db_printf("w");
                size = WORD;
            } else {
                db_printf(size == WORD ? "w" : "l");
            }
        }
    }
    db_printf("\t");
    for (bool first = true; i_mode != 0; i_mode >>= 8, first = false) {
        if (!first) db_printf(",");
        switch (i_mode & 0xff) {
        case E: db_print_address(seg, size, &address); break;
        case Eind:
            db_printf("*");
            db_print_address(seg, size, &address);
            break;
        case El: db_print_address(seg, LONG, &address); break;
        case Ew: db_print_address(seg, WORD, &address); break;
        case Eb: db_print_address(seg, BYTE, &address); break;
        case R: db_printf("%s", db_reg[size][f_reg(regmodrm)]); break;
        case Rw: db_printf("%s", db_reg[WORD][f_reg(regmodrm)]); break;
        case Ri: db_printf("%s", db_reg[size][f_rm(opcode)]); break;
        case Ril: db_printf("%s", db_reg[LONG][f_rm(opcode)]); break;
        case S: db_printf("%s", db_seg_reg[f_reg(regmodrm)]); break;
        case Si: db_printf("%s", db_seg_reg[f_reg(opcode)]); break;
        case A: db_printf("%s", db_reg[size][0]); break;
        case BX:
            if (seg != nullptr) db_printf("%s:", seg);
            db_printf("(%s)", short_addr ? "%bx" : "%ebx");
            break;
        case CL: db_printf("%%cl"); break;
        case DX: db_printf("%%dx"); break;
        case SI:
            if (seg != nullptr) db_printf("%s:", seg);
            db_printf("(%s)", short_addr ? "%si" : "%esi");
            break;
        case DI: db_printf("%%es:(%s)", short_addr ? "%di" : "%edi"); break;
        case CR: db_printf("%%cr%d", f_reg(regmodrm)); break;
        case DR: db_printf("%%dr%d", f_reg(regmodrm)); break;
        case TR: db_printf("%%tr%d", f_reg(regmodrm)); break;
        case I:
            loc = get_value_inc(&imm, loc, db_lengths[size], false);
            db_printf("$%#r", imm);
            break;
        case Is:
            loc = get_value_inc(&imm, loc, db_lengths[size], false);
            db_printf("$%+#r", imm);
            break;
        case Ib:
            loc = get_value_inc(&imm, loc, 1, false);
            db_printf("$%#r", imm);
            break;
        case Iba:
            loc = get_value_inc(&imm, loc, 1, false);
            if (imm != 0x0a) db_printf("$%#r", imm);
            break;
        case Ibs:
            loc = get_value_inc(&imm, loc, 1, true);
            if (size == WORD) imm &= 0xffff;
            db_printf("$%+#r", imm);
            break;
        case Iw:
            loc = get_value_inc(&imm, loc, 2, false);
            db_printf("$%#r", imm);
            break;
        case O: {
            loc = get_value_inc(&imm, loc, short_addr ? 2 : 4, false);
            if (seg != nullptr) db_printf("%s:%+#r", seg, imm);
            else db_printsym(imm, DB_SYM_ANY);
            break;
        }
        case Db: {
            db_expr_t disp;
            loc = get_value_inc(&disp, loc, 1, true);
            db_addr_t target = loc + static_cast<db_addr_t>(disp);
            if (size == WORD) target &= 0xffff;
            db_printsym(static_cast<db_expr_t>(target), DB_SYM_EXTERN);
            break;
        }
        case Dl: {
            db_expr_t disp;
            loc = get_value_inc(&disp, loc, db_lengths[size], false);
            db_addr_t target = loc + static_cast<db_addr_t>(disp);
            if (size == WORD) target &= 0xffff;
            db_printsym(static_cast<db_expr_t>(target), DB_SYM_EXTERN);
            break;
        }
        case o1: db_printf("$1"); break;
        case o3: db_printf("$3"); break;
        case OS: {
            db_expr_t off, sel;
            loc = get_value_inc(&off, loc, db_lengths[size], false);
            loc = get_value_inc(&sel, loc, 2, false);
            db_printf("$%#r,%#r", sel, off);
            break;
        }
        default: break;
        }
    }
    db_printf("\n");
    return loc;
}

}  // namespace rk
