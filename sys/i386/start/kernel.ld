/* The kernel runs at virtual KERNBASE + physical address and is loaded at physical 1 MB.
 * The loader stand-in (boot/) is linked at its physical address: it runs before paging. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(multiboot_entry)

KERNBASE = 0xc0000000;

SECTIONS
{
    . = 0x100000;
    .boot : AT(0x100000) {
        KEEP(*(.multiboot))
        *multiboot*.o(.text .text.* .rodata .rodata.* .data .data.* .bss .bss.* COMMON)
        . = ALIGN(4096);
    }

    . += KERNBASE;
    btext_image = .;
    .text : AT(ADDR(.text) - KERNBASE) {
        *(.text .text.*)
    }
    etext = .;
    PROVIDE(_etext = .);

    . = ALIGN(4096);
    .rodata : AT(ADDR(.rodata) - KERNBASE) {
        *(.rodata .rodata.*)
    }
    .data : AT(ADDR(.data) - KERNBASE) {
        *(.data .data.*)
    }
    /* Linker sets follow as their own sections, so the linker provides __start_/__stop_. */
    set_sysinit_set : AT(ADDR(set_sysinit_set) - KERNBASE) { KEEP(*(set_sysinit_set)) }
    set_sysuninit_set : AT(ADDR(set_sysuninit_set) - KERNBASE) { KEEP(*(set_sysuninit_set)) }
    set_sysctl_set : AT(ADDR(set_sysctl_set) - KERNBASE) { KEEP(*(set_sysctl_set)) }
    set_ether_family_set : AT(ADDR(set_ether_family_set) - KERNBASE) { KEEP(*(set_ether_family_set)) }
    edata = .;

    . = ALIGN(16);
    __bss_start = .;
    .bss : AT(ADDR(.bss) - KERNBASE) {
        *(.bss .bss.* COMMON)
    }
    . = ALIGN(4);
    end = .;
    _end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
