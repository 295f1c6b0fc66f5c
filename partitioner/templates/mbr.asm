; Master boot record written as every boot record of the drive: the boot
; program, its three messages, the geometry record, the table area and the
; signature. Assembled twice: the standard edition, and with -DEDITION40 the
; 40-column edition, whose program room is 7 bytes shorter so every message
; sits 7 bytes lower.
;
;   nasm -f bin [-DEDITION40] mbr.asm -o mbr.bin

        bits    16
        cpu     8086

%include "offset_check.inc"

%ifdef EDITION40
MSG_INVALID_AT  equ     0x08B
MSG_ERROR_AT    equ     0x0A4
MSG_MISSING_AT  equ     0x0C4
%else
MSG_INVALID_AT  equ     0x092
MSG_ERROR_AT    equ     0x0AB
MSG_MISSING_AT  equ     0x0CB
%endif

RELOCATED       equ     0x0600          ; where the program runs after copying itself
LOAD_ADDRESS    equ     0x7C00          ; where the BIOS put us, and where the boot sector goes
GEOMETRY_AT     equ     0x1B0
TABLE_AT        equ     0x1BE
SIGNATURE_AT    equ     0x1FE
ENTRY_BYTES     equ     16
FLAG_ACTIVE     equ     0x80
READ_ATTEMPTS   equ     5

        org     RELOCATED

start:
        ; Until the far jump the code runs at 7C00h under whatever CS:IP the
        ; BIOS chose (0000:7C00 or 07C0:0000), so nothing here may depend on
        ; its own address.
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, LOAD_ADDRESS
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, LOAD_ADDRESS
        mov     di, RELOCATED
        mov     cx, 256
        rep movsw
        jmp     0:relocated             ; the boot sector will overwrite 7C00h

relocated:
        ; At most one entry may carry 80h, every other one must be 00h. BP holds
        ; the active entry once it is found (it can never be 0).
        mov     si, RELOCATED + TABLE_AT
        xor     bp, bp
        mov     cl, 4                   ; CX is 0 after the copy
.scan:
        mov     al, [si]
        test    al, al
        jz      .next
        cmp     al, FLAG_ACTIVE
        jne     invalid_table
        test    bp, bp
        jnz     invalid_table
        mov     bp, si
.next:
        add     si, ENTRY_BYTES
        loop    .scan
        mov     si, bp
        test    si, si
        jz      no_active_entry

load_boot_sector:
        mov     di, READ_ATTEMPTS
.attempt:
        ; Registers are loaded afresh for each attempt: a failing BIOS call
        ; need not preserve them.
        mov     bx, LOAD_ADDRESS
        mov     ax, 0x0201              ; read one sector
        mov     dx, [si]                ; DL drive (80h), DH head
        mov     cx, [si + 2]            ; sector and cylinder, packed as INT 13h wants them
        int     0x13
        jnc     .loaded
        xor     ax, ax                  ; reset the disk system before the next try
        mov     dl, [si]
        int     0x13
        dec     di
        jnz     .attempt
        mov     si, msg_error
        jmp     short show_message
.loaded:
        cmp     word [LOAD_ADDRESS + SIGNATURE_AT], 0xAA55
        jne     .missing
        jmp     0:LOAD_ADDRESS          ; SI still points at the active entry
.missing:
        mov     si, msg_missing
        jmp     short show_message

invalid_table:
        mov     si, msg_invalid
show_message:
        lodsb
        test    al, al
        jz      halt
        mov     ah, 0x0E                ; teletype output
        mov     bx, 0x0007              ; page 0, attribute 7
        int     0x10
        jmp     short show_message
no_active_entry:
        int     0x18                    ; nothing to boot: hand back to the BIOS
halt:
        sti
        hlt
        jmp     short halt

program_end:

%if (program_end - start) > MSG_INVALID_AT
%error master boot program overruns its room before the first message
%endif
        times   MSG_INVALID_AT - ($ - $$) db 0

msg_invalid:
        db      "Invalid partition table.", 0
        offset_is MSG_ERROR_AT
msg_error:
        db      "Error loading operating system.", 0
        offset_is MSG_MISSING_AT
msg_missing:
        db      "Missing operating system.", 0

        times   GEOMETRY_AT - ($ - $$) db 0
        ; geometry record: the mark ABCDh, then heads, sectors per track and
        ; cylinders, zero here; the partitioning utility fills them
        dw      0xABCD, 0, 0, 0
        times   TABLE_AT - ($ - $$) db 0
        times   4 * ENTRY_BYTES db 0    ; table area, rebuilt for every record
        offset_is SIGNATURE_AT
        db      0x55, 0xAA
