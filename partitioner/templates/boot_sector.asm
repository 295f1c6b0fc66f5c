; Boot sector laid on every partition the partitioning utility formats: a
; parameter block without extended part, and a boot program that says the
; partition cannot be started from. The fields marked (set) stay 0 here and
; are filled for each partition before the sector is written.
;
;   nasm -f bin boot_sector.asm -o boot_sector.bin

        bits    16
        cpu     8086

%include "offset_check.inc"

LOAD_SEGMENT    equ     0x07C0          ; the BIOS loads the sector at linear 7C00h
TAIL_END        equ     0x90            ; room of the program's second part: 6Eh up to here

        org     0

        offset_is 0x00
        jmp     short program           ; EBh 28h, and the NOP DOS expects after it
        nop
        offset_is 0x03
        db      "QMT 2.00"              ; system name
        offset_is 0x0B
        dw      512                     ; bytes per sector
        offset_is 0x0D
        db      0                       ; sectors per cluster (set)
        offset_is 0x0E
        dw      1                       ; reserved sectors
        offset_is 0x10
        db      2                       ; number of FATs
        offset_is 0x11
        dw      512                     ; root directory entries
        offset_is 0x13
        dw      0                       ; total sectors, 16-bit (set)
        offset_is 0x15
        db      0xF8                    ; media descriptor: fixed disk
        offset_is 0x16
        dw      0                       ; sectors per FAT (set)
        offset_is 0x18
        dw      0                       ; sectors per track (set)
        offset_is 0x1A
        dw      0                       ; heads (set)
        offset_is 0x1C
        dd      0                       ; hidden sectors (set)
        offset_is 0x20
        dd      0                       ; total sectors, 32-bit (set)
        offset_is 0x24
        times   6 db 0

        offset_is 0x2A
program:
        ; Some BIOSes enter at 0000:7C00, others at 07C0:0000. The far jump
        ; makes CS 07C0h either way, so the offsets below hold.
        jmp     LOAD_SEGMENT:tail
%if ($ - $$) > 0x33
%error boot program overruns the message
%endif
        times   0x33 - ($ - $$) db 0

        offset_is 0x33
message:
        db      "This disk is not formatted for", 13, 10
        db      " bootstrap loading.", 13, 10, 10, "$"
        offset_is 0x6A
        times   4 db " "

        offset_is 0x6E
tail:
        push    cs
        pop     ds
        mov     si, message
        cld
.next:
        lodsb
        cmp     al, "$"                 ; the text is kept in DOS's '$'-terminated form
        je      .halt
        mov     ah, 0x0E                ; teletype output: no DOS is loaded at boot
        mov     bx, 0x0007              ; page 0, attribute 7
        int     0x10
        jmp     short .next
.halt:
        sti
        hlt
        jmp     short .halt
%if ($ - $$) > TAIL_END
%error boot program overruns its room after the message
%endif

        times   0x1FE - ($ - $$) db 0
        offset_is 0x1FE
        db      0x55, 0xAA
