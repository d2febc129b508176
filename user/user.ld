/* Static user programs: text from 0x08048000, data on its own page. */
ENTRY(_start)
SECTIONS {
    . = 0x08048000 + SIZEOF_HEADERS;
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    PROVIDE(_data_start = .);
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }
    PROVIDE(_end = .);  /* the page after it is unmapped: no heap yet */
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
