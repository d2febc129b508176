/* A QEMU TCG plugin that counts the guest's TLB flushes: single-page invalidations (invlpg)
 * and writes of %cr3 (a whole flush but for global entries), %cr4 and %cr0 (a flush of
 * everything when a paging bit changes), as executed, whatever kernel runs. The guest marks
 * the end of a phase with the long no-op `nopl 0x7c6bNNNN(%eax,%eax,1)`; at each marker the
 * counts since the last one are logged (`-d plugin`) as
 *     tlb-count: phase NNNN: invlpg I cr3 C cr4 F cr0 Z
 * and start again from 0. Built by tools/tlb-count. The declarations below are QEMU's plugin
 * interface, version 1 (QEMU 7.2), as far as this plugin uses it. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn, enum qemu_plugin_op op, void* ptr,
                                                uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn* insn, qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_outs(const char* string);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { INVLPG, CR3, CR4, CR0, KINDS };
static uint64_t counts[KINDS];  /* one virtual processor */

static void marker(unsigned int vcpu, void* userdata) {
    (void)vcpu;
    char line[160];
    snprintf(line, sizeof line, "tlb-count: phase %u: invlpg %llu cr3 %llu cr4 %llu cr0 %llu\n",
             (unsigned)(uintptr_t)userdata, (unsigned long long)counts[INVLPG], (unsigned long long)counts[CR3],
             (unsigned long long)counts[CR4], (unsigned long long)counts[CR0]);
    qemu_plugin_outs(line);
    for (int i = 0; i < KINDS; i++) counts[i] = 0;
}

static bool prefix(uint8_t b) {
    return b == 0x26 || b == 0x2e || b == 0x36 || b == 0x3e || b == 0x64 || b == 0x65 || b == 0x66 || b == 0x67 ||
           b == 0xf0 || b == 0xf2 || b == 0xf3;
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    for (size_t i = 0, n = qemu_plugin_tb_n_insns(tb); i < n; i++) {
        struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
        const uint8_t* b = qemu_plugin_insn_data(insn);
        size_t len = qemu_plugin_insn_size(insn), k = 0;
        while (k < len && prefix(b[k])) k++;
        if (k + 3 > len || b[k] != 0x0f) continue;
        uint8_t op = b[k + 1], modrm = b[k + 2], reg = (modrm >> 3) & 7;
        int kind = -1;
        if (op == 0x01 && reg == 7 && (modrm >> 6) != 3) kind = INVLPG;
        else if (op == 0x22 && reg == 3) kind = CR3;
        else if (op == 0x22 && reg == 4) kind = CR4;
        else if (op == 0x22 && reg == 0) kind = CR0;
        if (kind >= 0) {
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &counts[kind], 1);
        } else if (op == 0x1f && modrm == 0x84 && k + 8 <= len && b[k + 3] == 0x00 && b[k + 7] == 0x7c &&
                   b[k + 6] == 0x6b) {
            uintptr_t phase = b[k + 4] | (uintptr_t)b[k + 5] << 8;
            qemu_plugin_register_vcpu_insn_exec_cb(insn, marker, QEMU_PLUGIN_CB_NO_REGS, (void*)phase);
        }
    }
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                                               char** argv) {
    (void)info;
    (void)argc;
    (void)argv;
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    return 0;
}
