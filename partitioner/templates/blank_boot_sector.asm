; First sector written to each new partition: no jump and no parameter
; block, only the system name, so the partition reads as not yet formatted.
;
;   nasm -f bin blank_boot_sector.asm -o blank_boot_sector.bin

%include "offset_check.inc"

        times   3 db 0
        db      "QMT 2.00"
        offset_is 11
        times   512 - ($ - $$) db 0
