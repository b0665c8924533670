"""The time stamps a PE file carries: the COFF header's and those of its export,
import, resource and debug directories, read from the bytes."""
import struct


class BadPe(ValueError):
    pass


def time_stamps(data, name="file"):
    """{where: stamp} for every time stamp in the PE image `data`."""
    def u16(at):
        return struct.unpack_from("<H", data, at)[0]

    def u32(at):
        return struct.unpack_from("<I", data, at)[0]

    if data[:2] != b"MZ":
        raise BadPe(f"{name}: no MZ header")
    pe = u32(0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise BadPe(f"{name}: no PE signature at {pe:#x}")
    coff = pe + 4
    sections, optional_size = u16(coff + 2), u16(coff + 16)
    optional = coff + 20
    magic = u16(optional)
    if magic not in (0x10B, 0x20B):
        raise BadPe(f"{name}: optional header magic {magic:#x}")
    dirs_at = optional + (112 if magic == 0x20B else 96)
    count = u32(dirs_at - 4)
    directories = [struct.unpack_from("<II", data, dirs_at + 8 * i) for i in range(count)]
    table = optional + optional_size
    spans = []
    for i in range(sections):
        vsize, va, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        spans.append((va, max(vsize, raw_size), raw))

    def offset(rva):
        for va, size, raw in spans:
            if va <= rva < va + size:
                return raw + rva - va
        raise BadPe(f"{name}: RVA {rva:#x} is in no section")

    stamps = {"header": u32(coff + 4)}

    def directory(index):
        return directories[index] if index < count and directories[index][1] else None

    if export := directory(0):
        stamps["export"] = u32(offset(export[0]) + 4)
    if imports := directory(1):
        at, i = offset(imports[0]), 0
        while any(struct.unpack_from("<5I", data, at)):
            stamps[f"import {i}"] = u32(at + 4)
            at, i = at + 20, i + 1
    if resources := directory(2):
        base = offset(resources[0])
        pending = [(base, "resource")]
        while pending:
            at, where = pending.pop()
            stamps[where] = u32(at + 4)
            for e in range(u16(at + 12) + u16(at + 14)):
                entry_name, target = struct.unpack_from("<II", data, at + 16 + 8 * e)
                if target & 0x80000000:
                    pending.append((base + (target & 0x7FFFFFFF), f"{where}/{entry_name:#x}"))
    if debug := directory(6):
        at = offset(debug[0])
        for i in range(debug[1] // 28):
            stamps[f"debug {i}"] = u32(at + 28 * i + 4)
    return stamps
