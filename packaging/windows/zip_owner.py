#!/usr/bin/env python3
"""Sets the owner in a zip's Info-ZIP Unix extra fields (0x7875) to 0:0, in
place, so that the zip does not carry the uid and gid of whoever built it.

    zip_owner.py ZIP...

The fields are outside what the CRCs cover; nothing else in the zip changes."""
import struct
import sys

UNIX = 0x7875


def zero_owner(data, at, size, name):
    """Zeroes the owner in the extra fields at data[at:at + size]."""
    end = at + size
    while at + 4 <= end:
        tag, length = struct.unpack_from("<HH", data, at)
        body = at + 4
        if tag == UNIX:
            if data[body] != 1:
                raise ValueError(f"{name}: unknown version {data[body]} of the Unix extra field")
            uid = data[body + 1]
            gid = data[body + 2 + uid]
            data[body + 2:body + 2 + uid] = bytes(uid)
            data[body + 3 + uid:body + 3 + uid + gid] = bytes(gid)
        at = body + length


def fix(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    eocd = data.rfind(b"PK\x05\x06")
    if eocd < 0:
        raise ValueError(f"{path}: no end of central directory record")
    entries, _, directory = struct.unpack_from("<HII", data, eocd + 10)
    if entries == 0xFFFF or directory == 0xFFFFFFFF:
        raise ValueError(f"{path}: a zip64 archive, which this does not handle")
    at = directory
    for _ in range(entries):
        if data[at:at + 4] != b"PK\x01\x02":
            raise ValueError(f"{path}: no central directory entry at {at:#x}")
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        local = struct.unpack_from("<I", data, at + 42)[0]
        zero_owner(data, at + 46 + name_len, extra_len, path)
        if data[local:local + 4] != b"PK\x03\x04":
            raise ValueError(f"{path}: no local header at {local:#x}")
        local_name, local_extra = struct.unpack_from("<HH", data, local + 26)
        zero_owner(data, local + 30 + local_name, local_extra, path)
        at += 46 + name_len + extra_len + comment_len
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    try:
        for zip_path in sys.argv[1:]:
            fix(zip_path)
    except (OSError, ValueError) as e:
        sys.exit(f"zip_owner.py: {e}")
