#!/usr/bin/env python3
"""Writes the stand-in for the bundled ORV application firmware as Intel HEX.

The output is deterministic and shaped like a PIC18 application behind a
bootloader at 0x0000..0x0FFF: a reset vector at 0x1000, interrupt vectors at
0x1008 and 0x1018, code as 16-bit little-endian instruction words with the
usual repetition, USB descriptor tables and a few gaps between linker
sections. Lines end with CR LF; records hold 16 bytes aligned to 16, with
shorter ones at section starts and ends. The version (in the version string,
the device descriptor's release and the serial string) is the one
firmware/CMakeLists.txt sets, unless --version gives another.

    gen_firmware_hex.py --out firmware/bundled/orv_app_VERSION.hex
    gen_firmware_hex.py --check firmware/bundled/orv_app_VERSION.hex
    gen_firmware_hex.py --size 200000 --out big.hex   # a larger image in the same style

Standard library only.
"""

import argparse
import os
import re
import sys

from generated_file import write_or_check

MASK64 = (1 << 64) - 1

# The bundled image: sections [start, end) from 0x1000 up to and including
# 0x98E6. The four gaps between them hold 4 + 6 + 8 + 7 = 25 bytes.
BUNDLED_SECTIONS = [
    (0x1000, 0x1004, "reset"),    # GOTO to the start-up code
    (0x1008, 0x27F2, "code"),     # interrupt vectors, then code
    (0x27F8, 0x5C0A, "code"),
    (0x5C12, 0x8F31, "code+tables"),  # ends with string tables at an odd address
    (0x8F38, 0x98E7, "code+tables"),
]
BUNDLED_DATA_RECORDS = 2216
FIRMWARE_CMAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "firmware", "CMakeLists.txt")


class Rng:
    """splitmix64: small, fast and identical on every Python version."""

    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def pick(self, weighted):
        total = sum(w for w, _ in weighted)
        r = self.below(total)
        for w, item in weighted:
            if r < w:
                return item
            r -= w
        raise AssertionError("unreachable")


def utf16_string_descriptor(text):
    body = text.encode("utf-16-le")
    return bytes([len(body) + 2, 0x03]) + body


def bundled_version():
    """The version firmware/CMakeLists.txt sets, the one place it is written."""
    with open(FIRMWARE_CMAKE) as f:
        found = re.findall(r"^set\(ORV_BUNDLED_FIRMWARE_VERSION (\S+)\)$", f.read(), re.MULTILINE)
    if len(found) != 1:
        raise SystemExit(f"gen_firmware_hex.py: {FIRMWARE_CMAKE} sets ORV_BUNDLED_FIRMWARE_VERSION "
                         f"{len(found)} times, not once")
    return found[0]


class Firmware:
    """What of the image depends on the version: its BCD release (A.B.C is
    0x0ABC, one digit per part, as in the device descriptor), the tables
    that carry it and the seed of everything else."""

    def __init__(self, version):
        parts = version.split(".")
        if len(parts) != 3 or not all(len(p) == 1 and p.isdigit() for p in parts):
            raise SystemExit(f"gen_firmware_hex.py: the version must be D.D.D (one digit each, a BCD "
                             f"release), not '{version}'")
        major, minor, patch = (int(p) for p in parts)
        self.release = major << 8 | minor << 4 | patch
        self.seed = self.release << 48 | self.release << 32 | 0x4F52_5631
        self.usb_tables = (
            # Device descriptor: USB 2.0, CDC, 64-byte endpoint 0, 04D8:FD92, the release.
            bytes([0x12, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x40, 0xD8, 0x04, 0x92, 0xFD,
                   self.release & 0xFF, self.release >> 8, 0x01, 0x02, 0x03, 0x01])
            + bytes([0x04, 0x03, 0x09, 0x04])
            + utf16_string_descriptor("Orvandelix")
            + utf16_string_descriptor("ORV Controller")
            + utf16_string_descriptor(f"ORV-{self.release:04X}")
            + b"Orvandelix\x00"
        )
        self.version_table = f"ORV application {version}\x00".encode() + b"BL\r\x00OK\r\n\x00ERR\r\n\x00"


class CodeWriter:
    """PIC18-looking instruction words: a small pool of registers, short
    functions ending in RETURN, calls into earlier functions and now and then
    a repeated instruction sequence, as compilers emit for inlined helpers."""

    SFRS = [0x80, 0x81, 0x82, 0x89, 0x8A, 0x8B, 0x92, 0x93, 0x94, 0x9D, 0x9E,
            0xD8, 0xE8, 0xE9, 0xEA, 0xEF, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xFD]

    def __init__(self, rng, base):
        self.rng = rng
        self.base = base
        self.words = []
        self.functions = [base]
        self.ram = [rng.below(0x60) for _ in range(24)]

    def register(self):
        if self.rng.below(3) == 0:
            return self.SFRS[self.rng.below(len(self.SFRS))]
        return self.ram[self.rng.below(len(self.ram))]

    def address(self):
        return self.base + 2 * len(self.words)

    def emit_instruction(self):
        rng = self.rng
        f = self.register()
        kind = rng.pick([
            (14, "movlw"), (14, "movwf"), (10, "movf"), (8, "bsf"), (8, "bcf"),
            (7, "btfss"), (5, "btfsc"), (6, "call"), (4, "rcall"), (5, "bra"),
            (6, "bcond"), (5, "alu"), (4, "clrf"), (3, "movff"), (2, "lfsr"),
            (2, "retlw"), (2, "goto"), (1, "nop"),
        ])
        w = self.words
        if kind == "movlw":
            w.append(0x0E00 | rng.pick([(6, rng.below(16)), (3, rng.below(256)), (1, 0xFF)]))
        elif kind == "movwf":
            w.append(0x6E00 | f)
        elif kind == "movf":
            w.append(0x5000 | (rng.below(2) << 9) | f)
        elif kind in ("bsf", "bcf", "btfss", "btfsc"):
            op = {"bsf": 0x8000, "bcf": 0x9000, "btfss": 0xA000, "btfsc": 0xB000}[kind]
            w.append(op | (rng.below(8) << 9) | f)
        elif kind in ("call", "goto"):
            target = self.functions[rng.below(len(self.functions))] >> 1
            w.append((0xEC00 if kind == "call" else 0xEF00) | (target & 0xFF))
            w.append(0xF000 | ((target >> 8) & 0xFFF))
        elif kind == "rcall":
            w.append(0xD800 | rng.below(0x800))
        elif kind == "bra":
            w.append(0xD000 | (0x800 - 1 - rng.below(40)))  # short loops backwards
        elif kind == "bcond":
            w.append(0xE000 | (rng.below(8) << 8) | rng.below(24))
        elif kind == "alu":
            op = rng.pick([(3, 0x2400), (2, 0x5C00), (3, 0x2800), (2, 0x0400),
                           (2, 0x1000), (2, 0x1400), (1, 0x1800), (1, 0x6200)])
            w.append(op | (rng.below(2) << 9) | f)
        elif kind == "clrf":
            w.append((0x6A00 if rng.below(4) else 0x6800) | f)
        elif kind == "movff":
            w.append(0xC000 | (0xF00 if rng.below(3) == 0 else 0) | self.register())
            w.append(0xF000 | self.register())
        elif kind == "lfsr":
            fsr = rng.below(3)
            w.append(0xEE00 | (fsr << 4) | rng.below(4))
            w.append(0xF000 | rng.below(256))
        elif kind == "retlw":
            w.append(0x0C00 | rng.below(128))
        else:
            w.append(0x0000)

    def emit_function(self):
        self.functions.append(self.address())
        length = 6 + self.rng.below(48)
        for _ in range(length):
            if len(self.words) > 64 and self.rng.below(20) == 0:
                start = self.rng.below(len(self.words) - 16)
                self.words.extend(self.words[start:start + 4 + self.rng.below(12)])
            else:
                self.emit_instruction()
        self.words.append(0x0012)  # RETURN

    def code_bytes(self, size):
        while 2 * len(self.words) < size:
            self.emit_function()
        out = bytearray()
        for word in self.words:
            out += bytes([word & 0xFF, word >> 8])
        return bytes(out[:size])


def section_bytes(firmware, rng, start, end, kind):
    size = end - start
    if kind == "reset":
        entry = (0x27F8 >> 1)
        return bytes([entry & 0xFF, 0xEF, (entry >> 8) & 0xFF, 0xF0])[:size]
    tables = b""
    if kind == "code+tables":
        tables = firmware.usb_tables if start < 0x8000 else firmware.version_table
    code = CodeWriter(rng, start).code_bytes(size - len(tables))
    data = code + tables
    assert len(data) == size
    return data


def hex_record(kind, offset, data):
    body = bytes([len(data), (offset >> 8) & 0xFF, offset & 0xFF, kind]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper() + "\r\n"


def split_records(sections, extra_breaks, rng):
    """Data records (address, length): 16-byte aligned pieces of every section,
    plus `extra_breaks` section boundaries inside blocks that have none yet."""
    blocks_with_edges = set()
    for start, end, _ in sections:
        blocks_with_edges.add(start >> 4)
        blocks_with_edges.add((end - 1) >> 4)
    interior = [b for start, end, _ in sections
                for b in range((start >> 4) + 1, (end - 1) >> 4)
                if b not in blocks_with_edges]
    if extra_breaks > len(interior):
        raise ValueError("too many records for the image")
    chosen = set()
    while len(chosen) < extra_breaks:
        chosen.add(interior[rng.below(len(interior))])
    breaks = {(b << 4) + 2 + 2 * rng.below(7) for b in chosen}

    records = []
    for start, end, _ in sections:
        address = start
        while address < end:
            stop = min((address | 0xF) + 1, end)
            for cut in breaks:
                if address < cut < stop:
                    stop = cut
            records.append((address, stop - address))
            address = stop
    return records


def render(records, memory):
    lines = []
    upper = None
    for address, length in records:
        if address >> 16 != upper:
            upper = address >> 16
            lines.append(hex_record(0x04, 0, bytes([upper >> 8, upper & 0xFF])))
        lines.append(hex_record(0x00, address & 0xFFFF, memory[address:address + length]))
    lines.append(hex_record(0x01, 0, b""))
    return "".join(lines).encode("ascii")


def build(firmware, sections, data_records, seed):
    rng = Rng(seed)
    top = max(end for _, end, _ in sections)
    image = bytearray(b"\xff" * top)
    for start, end, kind in sections:
        image[start:end] = section_bytes(firmware, rng, start, end, kind)
    base_records = len(split_records(sections, 0, Rng(0)))
    if data_records is None:
        data_records = base_records
    if data_records < base_records:
        raise ValueError("fewer records than the sections need")
    records = split_records(sections, data_records - base_records, rng)
    return render(records, bytes(image))


def bundled(firmware):
    return build(firmware, BUNDLED_SECTIONS, BUNDLED_DATA_RECORDS, firmware.seed)


def sized(firmware, size):
    """`size` data bytes from 0x1000: code sections of up to 16 KiB with an
    8-byte gap after each, crossing 64 KiB lines where the image gets there."""
    if size < 16:
        raise ValueError("--size must be at least 16")
    sections = []
    address = 0x1000
    left = size
    while left:
        length = min(left, 0x4000)
        sections.append((address, address + length, "code"))
        left -= length
        address += length + 8
    return build(firmware, sections, None, firmware.seed ^ size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", help="write the HEX text to this file")
    parser.add_argument("--check", help="exit 1 unless this file is exactly what the script writes")
    parser.add_argument("--size", type=int, help="a larger image of this many data bytes instead")
    parser.add_argument("--version", help="another version than firmware/CMakeLists.txt's")
    args = parser.parse_args()
    if not args.out and not args.check:
        parser.error("give --out and/or --check")

    firmware = Firmware(args.version or bundled_version())
    text = bundled(firmware) if args.size is None else sized(firmware, args.size)
    return write_or_check(text, args.out, args.check, "tools/gen_firmware_hex.py")


if __name__ == "__main__":
    sys.exit(main())
