#!/usr/bin/env python3
"""set_pdb_signature.py PDB: the PDB's signature field dated SOURCE_DATE_EPOCH.

GNU ld writes the link time into the signature field of a PDB's info stream
(stream 1: version, signature, age, GUID), so that two links of the same
objects differ in those four bytes. Debuggers match a PDB to its DLL by GUID
and age, which the linker derives from the DLL's contents; the signature is
a date only. With SOURCE_DATE_EPOCH set this writes it there; without, the
file stays as the linker wrote it.
"""

import os
import struct
import sys

MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
INFO_STREAM = 1


def fail(message):
    print(f"set_pdb_signature: {message}", file=sys.stderr)
    sys.exit(1)


def blocks_of(size, block_size):
    return (size + block_size - 1) // block_size


def info_stream_offset(data):
    """File offset of the PDB info stream's first byte."""
    if not data.startswith(MSF_MAGIC) or len(data) < 56:
        fail("not an MSF 7.00 file")
    block_size, _, block_count, directory_bytes, _, block_map = struct.unpack_from("<6I", data, 32)
    if block_size not in (512, 1024, 2048, 4096) or block_count * block_size > len(data):
        fail("bad MSF superblock")
    directory_blocks = blocks_of(directory_bytes, block_size)
    map_offset = block_map * block_size
    if map_offset + 4 * directory_blocks > len(data):
        fail("the stream directory's block map lies outside the file")
    directory = b"".join(
        data[index * block_size:(index + 1) * block_size]
        for index in struct.unpack_from(f"<{directory_blocks}I", data, map_offset))[:directory_bytes]
    (stream_count,) = struct.unpack_from("<I", directory, 0)
    if stream_count <= INFO_STREAM or 4 + 4 * stream_count > len(directory):
        fail("no info stream")
    sizes = struct.unpack_from(f"<{stream_count}I", directory, 4)
    # Block lists follow the sizes, stream after stream (0xffffffff: no stream).
    position = 4 + 4 * stream_count
    for stream in range(INFO_STREAM):
        if sizes[stream] != 0xFFFFFFFF:
            position += 4 * blocks_of(sizes[stream], block_size)
    if sizes[INFO_STREAM] == 0xFFFFFFFF or sizes[INFO_STREAM] < 28 or position + 4 > len(directory):
        fail("the info stream is missing or short")
    (first_block,) = struct.unpack_from("<I", directory, position)
    if (first_block + 1) * block_size > len(data):
        fail("the info stream lies outside the file")
    return first_block * block_size


def main():
    if len(sys.argv) != 2:
        fail("usage: set_pdb_signature.py PDB")
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch:
        return 0
    if not epoch.isdigit():
        fail(f"SOURCE_DATE_EPOCH is {epoch!r}")
    with open(sys.argv[1], "rb") as stream:
        data = bytearray(stream.read())
    offset = info_stream_offset(data)
    struct.pack_into("<I", data, offset + 4, int(epoch) & 0xFFFFFFFF)
    with open(sys.argv[1], "wb") as stream:
        stream.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
