/* The least a host can do to update a board, as the yardstick that
 * tools/measure-vm.sh times orv-update against: "BL" on the serial port, then
 * query, erase, program, read back and reset over hidraw, polling every
 * millisecond and checking nothing but the read-back. Chunks as orv-update
 * cuts them: each run of contiguous data records padded to an even length
 * with 0xFF, in packets of up to 56 bytes, a ProgramComplete after a shorter one.
 *   minimal_host TTY HIDRAW FILE.hex   (exit 0: written and read back equal) */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { QUERY = 2, ERASE = 4, PROGRAM = 5, PROGRAM_COMPLETE = 6, GET_DATA = 7, RESET = 8, CHUNK = 56 };

static int hid;
static unsigned char in[65], segment[1 << 20];
static unsigned long segment_address, segment_length;

static void send_packet(int command, unsigned long address, unsigned size, const unsigned char *data)
{
    unsigned char out[65] = {0}; /* report ID 0, then the packet */
    out[1] = (unsigned char)command;
    for (int i = 0; i < 4; i++) out[2 + i] = (unsigned char)(address >> (8 * i));
    out[6] = (unsigned char)size;
    if (data) memcpy(out + 65 - size, data, size);
    if (write(hid, out, sizeof out) != (ssize_t)sizeof out) perror("hidraw write");
}

static void answer(void)
{
    if (read(hid, in, 64) != 64) perror("hidraw read");
}

/* Programs the segment in hand (verify 0) or reads it back and compares it. */
static int flush(int verify)
{
    int differs = 0;
    if (segment_length & 1) segment[segment_length++] = 0xFF;
    for (unsigned long offset = 0; offset < segment_length; offset += CHUNK) {
        unsigned size = segment_length - offset < CHUNK ? (unsigned)(segment_length - offset) : CHUNK;
        if (!verify) {
            send_packet(PROGRAM, segment_address + offset, size, segment + offset);
            if (size < CHUNK) send_packet(PROGRAM_COMPLETE, 0, 0, NULL);
        } else {
            send_packet(GET_DATA, segment_address + offset, size, NULL);
            answer();
            differs |= memcmp(in + 64 - size, segment + offset, size) != 0;
        }
    }
    segment_length = 0;
    return differs;
}

static int image_pass(FILE *hex, int verify)
{
    char line[600];
    unsigned long base = 0;
    int differs = 0;
    rewind(hex);
    while (fgets(line, sizeof line, hex)) {
        unsigned count, address, type, byte;
        if (sscanf(line, ":%2x%4x%2x", &count, &address, &type) != 3 || type == 1) break;
        if (type == 2 || type == 4) {
            differs |= flush(verify);
            sscanf(line + 9, "%4lx", &base);
            base <<= type == 4 ? 16 : 4;
            continue;
        }
        if (segment_length && base + address != segment_address + segment_length) differs |= flush(verify);
        if (!segment_length) segment_address = base + address;
        for (unsigned i = 0; i < count && sscanf(line + 9 + 2 * i, "%2x", &byte) == 1; i++)
            segment[segment_length++] = (unsigned char)byte;
    }
    return differs | flush(verify);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s TTY HIDRAW FILE.hex\n", argv[0]);
        return 2;
    }
    FILE *hex = fopen(argv[3], "r");
    int tty = open(argv[1], O_RDWR | O_NOCTTY);
    if (!hex || tty < 0) {
        perror("open");
        return 2;
    }
    struct termios raw;
    tcgetattr(tty, &raw);
    cfmakeraw(&raw);
    tcsetattr(tty, TCSANOW, &raw);
    if (write(tty, "BL\r", 3) != 3) perror("tty write");
    close(tty); /* held open, the old port would keep its number from the returning one */
    while ((hid = open(argv[2], O_RDWR)) < 0) usleep(1000);
    send_packet(QUERY, 0, 0, NULL);
    answer();
    send_packet(ERASE, 0, 0, NULL);
    send_packet(QUERY, 0, 0, NULL); /* answered once the erase is done */
    answer();
    image_pass(hex, 0);
    int differs = image_pass(hex, 1);
    send_packet(RESET, 0, 0, NULL);
    close(hid);
    while (access(argv[1], F_OK) != 0) usleep(1000); /* back in its application */
    puts(differs ? "read back differs" : "written and read back");
    return differs;
}
