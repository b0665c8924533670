/* The link between the virtual ORV board's bus driver (orvboard.sys) and the
 * emulator process: the named pipe \\.\pipe\orv-virtual-board, which the
 * emulator creates and the driver connects to (retrying every 50 ms while it
 * is absent). Both ways the pipe carries fixed frames: a type byte, then 64
 * bytes. Shared by the C driver and the C++ emulator. */
#ifndef ORV_BOARD_LINK_H
#define ORV_BOARD_LINK_H

#define ORV_LINK_PIPE_NAME "\\\\.\\pipe\\orv-virtual-board"
#define ORV_LINK_PIPE_NAME_NT L"\\??\\pipe\\orv-virtual-board"

#define ORV_LINK_PAYLOAD 64
#define ORV_LINK_FRAME (1 + ORV_LINK_PAYLOAD)

/* Emulator to driver. */
#define ORV_LINK_PRESENCE 'P'   /* payload[0]: ORV_PRESENT_* bits of the children that exist now */
#define ORV_LINK_INPUT 'I'      /* one input report of the bootloader */
#define ORV_LINK_WRITE_DONE 'K' /* the oldest output report was taken (payload[0] 1) or refused (0) */
#define ORV_LINK_PORT_NAME 'N'  /* the serial side's port name, ASCII, NUL-terminated; before it is present */

/* Driver to emulator. */
#define ORV_LINK_OUTPUT 'O' /* one output report for the bootloader, answered by ORV_LINK_WRITE_DONE */

#define ORV_PRESENT_BOOTLOADER 0x01 /* the HID bootloader, 04D8:003C */
#define ORV_PRESENT_SERIAL 0x02     /* the application's serial side, 04D8:FD92 */

#endif
