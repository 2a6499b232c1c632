/* The serialized descriptor set of every schema file, embedded at build time. */
    .section .rodata
    .global veldra_descriptor_set_begin
    .global veldra_descriptor_set_end
    .balign 16
veldra_descriptor_set_begin:
    .incbin DESCRIPTOR_SET_PATH
veldra_descriptor_set_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
