/* The boot benchmark's reference kernel: one segment at 1 MB, the multiboot header first. */
ENTRY(_start)
SECTIONS {
    . = 0x100000;
    .text : { *(.multiboot) *(.text) *(.rodata) }
}
