#!/usr/bin/python3
"""Second implementation of the compression framing, for the tests.

Usage: snappy_oracle.py compress|decompress < input > output

Uses the stream compressor and decompressor of Debian's python3-snappy. Its
C CRC-32C helper fails on Python 3.11 (PY_SSIZE_T_CLEAN), so the CRC is
computed here instead; the framing itself is the module's own.
"""
import sys

import snappy
import snappy.snappy as impl


def _table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _table()


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = _TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


assert crc32c(b"123456789") == 0xE3069283
impl._crc32c = crc32c

data = sys.stdin.buffer.read()
if sys.argv[1] == "compress":
    # One add_chunk per 100 000 bytes, as a writer making several writes.
    c = snappy.StreamCompressor()
    out = b"".join(c.add_chunk(data[i:i + 100000]) for i in range(0, len(data), 100000))
else:
    d = snappy.StreamDecompressor()
    out = d.decompress(data)
    d.flush()
sys.stdout.buffer.write(out)
