#!/usr/bin/env python3
"""reproducible_pdb.py PDB BUILD_DIR: a PDB that depends on neither the
folder it was built in nor the time it was linked.

GNU ld writes three things into a PDB that two builds of the same commit do
not share: the link time, in the signature field of the info stream (stream
1: version, signature, age, GUID); the absolute paths of the object files and
archives, in the module records of the DBI stream (stream 3); and the
linker's working directory and PDB path, in the S_ENVBLOCK symbol of its
"* Linker *" module. Debuggers match a PDB to its DLL by GUID and age, which
the linker derives from the DLL's contents, so none of them matters to them.
This writes SOURCE_DATE_EPOCH (when set) as the signature, names every path
under BUILD_DIR relative to it, and rewrites the file (an MSF 7.00
container) in stream order.
"""

import os
import struct
import sys

MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
NIL_STREAM = 0xFFFFFFFF
INFO_STREAM = 1
DBI_STREAM = 3
DBI_HEADER_BYTES = 64
MODULE_FIXED_BYTES = 64


class BadPdb(Exception):
    pass


def blocks_of(size, block_size):
    return (size + block_size - 1) // block_size


def read_msf(data):
    """(block size, list of streams: bytes, or None for a nil stream)."""
    if not data.startswith(MSF_MAGIC) or len(data) < 56:
        raise BadPdb("not an MSF 7.00 file")
    block_size, _, block_count, directory_bytes, _, block_map = struct.unpack_from("<6I", data, 32)
    if block_size not in (512, 1024, 2048, 4096) or block_count * block_size > len(data):
        raise BadPdb("bad MSF superblock")

    def block(index):
        if index >= block_count:
            raise BadPdb(f"block {index} lies outside the file")
        return data[index * block_size:(index + 1) * block_size]

    directory_blocks = blocks_of(directory_bytes, block_size)
    if (block_map + 1) * block_size > len(data) or 4 * directory_blocks > block_size:
        raise BadPdb("bad stream directory block map")
    directory = b"".join(block(index) for index in struct.unpack_from(f"<{directory_blocks}I", data, block_map * block_size))
    directory = directory[:directory_bytes]
    (stream_count,) = struct.unpack_from("<I", directory, 0)
    if 4 + 4 * stream_count > len(directory):
        raise BadPdb("short stream directory")
    sizes = struct.unpack_from(f"<{stream_count}I", directory, 4)
    position = 4 + 4 * stream_count
    streams = []
    for size in sizes:
        if size == NIL_STREAM:
            streams.append(None)
            continue
        count = blocks_of(size, block_size)
        if position + 4 * count > len(directory):
            raise BadPdb("short stream directory")
        indices = struct.unpack_from(f"<{count}I", directory, position)
        position += 4 * count
        streams.append(b"".join(block(index) for index in indices)[:size])
    return block_size, streams


def write_msf(block_size, streams):
    """The MSF file: superblock, free block map (blocks 1 and 2), the streams in
    order, the directory, then the directory's block map."""
    blocks = [b""] * 3
    directory = struct.pack("<I", len(streams))
    directory += b"".join(struct.pack("<I", NIL_STREAM if stream is None else len(stream)) for stream in streams)
    for stream in streams:
        if stream is None:
            continue
        for offset in range(0, len(stream), block_size):
            directory += struct.pack("<I", len(blocks))
            blocks.append(stream[offset:offset + block_size])
    directory_indices = []
    for offset in range(0, len(directory), block_size):
        directory_indices.append(len(blocks))
        blocks.append(directory[offset:offset + block_size])
    if 4 * len(directory_indices) > block_size:
        raise BadPdb("stream directory too large")
    block_map = len(blocks)
    blocks.append(struct.pack(f"<{len(directory_indices)}I", *directory_indices))
    block_count = len(blocks)
    if block_count > 8 * block_size:
        raise BadPdb("a PDB this large needs more than one free block map")
    # Free block map: a set bit is a free block; every block here is in use.
    free_map = bytearray(b"\xff" * block_size)
    for index in range(block_count):
        free_map[index // 8] &= ~(1 << (index % 8)) & 0xFF
    blocks[1] = bytes(free_map)
    blocks[2] = b"\xff" * block_size
    blocks[0] = MSF_MAGIC + struct.pack("<6I", block_size, 1, block_count, len(directory), 0, block_map)
    return b"".join(block.ljust(block_size, b"\0") for block in blocks)


LINKER_MODULE = b"* Linker *"
S_ENVBLOCK = 0x113D


def relative_path(name, build_dir):
    """NAME (bytes) relative to BUILD_DIR when it lies there, else NAME."""
    root = os.fsencode(build_dir.rstrip("/"))
    if name == root:
        return b"."
    return name[len(root) + 1:] if name.startswith(root + b"/") else name


def relative_environment(symbols, build_dir):
    """A module's symbol records (after the stream's 4-byte signature) with
    the values of its S_ENVBLOCK made relative to BUILD_DIR."""
    output = b""
    position = 0
    while position < len(symbols):
        length, kind = struct.unpack_from("<HH", symbols, position)
        record = symbols[position:position + 2 + length]
        if len(record) != 2 + length or length < 2:
            raise BadPdb("symbol record runs past its stream")
        if kind == S_ENVBLOCK:
            # flags byte, then name/value strings up to an empty one.
            strings = record[5:].split(b"\0")
            strings = strings[:strings.index(b"")] if b"" in strings else strings
            strings = [relative_path(text, build_dir) for text in strings]
            body = struct.pack("<H", kind) + record[4:5] + b"".join(text + b"\0" for text in strings) + b"\0"
            body += b"\0" * (-(2 + len(body)) % 4)
            record = struct.pack("<H", len(body)) + body
        output += record
        position += 2 + length
    return output


def relative_modules(dbi, streams, build_dir):
    """The DBI stream with module file names under BUILD_DIR made relative;
    the linker module's stream (in STREAMS) too."""
    if len(dbi) < DBI_HEADER_BYTES:
        raise BadPdb("short DBI stream")
    (module_bytes,) = struct.unpack_from("<i", dbi, 24)
    end = DBI_HEADER_BYTES + module_bytes
    if module_bytes < 0 or end > len(dbi):
        raise BadPdb("bad DBI module substream size")
    records = b""
    position = DBI_HEADER_BYTES
    while position < end:
        names_start = position + MODULE_FIXED_BYTES
        module_end = dbi.index(b"\0", names_start)
        object_end = dbi.index(b"\0", module_end + 1)
        if object_end >= end:
            raise BadPdb("module record runs past its substream")
        fixed = bytearray(dbi[position:names_start])
        names = [dbi[names_start:module_end], dbi[module_end + 1:object_end]]
        stream_index, symbol_bytes = struct.unpack_from("<HI", fixed, 34)
        if names[0] == LINKER_MODULE and stream_index < len(streams) and streams[stream_index] is not None:
            module = streams[stream_index]
            if symbol_bytes < 4 or symbol_bytes > len(module):
                raise BadPdb("bad symbol size of the linker module")
            symbols = relative_environment(module[4:symbol_bytes], build_dir)
            streams[stream_index] = module[:4] + symbols + module[symbol_bytes:]
            struct.pack_into("<I", fixed, 36, 4 + len(symbols))
        names = [relative_path(name, build_dir) for name in names]
        record = bytes(fixed) + names[0] + b"\0" + names[1] + b"\0"
        records += record + b"\0" * (-len(record) % 4)
        position = object_end + 1 + (-(object_end + 1 - position) % 4)
    header = bytearray(dbi[:DBI_HEADER_BYTES])
    struct.pack_into("<i", header, 24, len(records))
    return bytes(header) + records + dbi[end:]


def main():
    if len(sys.argv) != 3:
        print("usage: reproducible_pdb.py PDB BUILD_DIR", file=sys.stderr)
        return 2
    path, build_dir = sys.argv[1], sys.argv[2]
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    try:
        if epoch and not epoch.isdigit():
            raise BadPdb(f"SOURCE_DATE_EPOCH is {epoch!r}")
        with open(path, "rb") as stream:
            block_size, streams = read_msf(stream.read())
        if len(streams) <= DBI_STREAM or streams[INFO_STREAM] is None or len(streams[INFO_STREAM]) < 28:
            raise BadPdb("no info stream")
        if epoch:
            info = bytearray(streams[INFO_STREAM])
            struct.pack_into("<I", info, 4, int(epoch) & 0xFFFFFFFF)
            streams[INFO_STREAM] = bytes(info)
        if streams[DBI_STREAM] is not None:
            streams[DBI_STREAM] = relative_modules(streams[DBI_STREAM], streams, build_dir)
        output = write_msf(block_size, streams)
    except (BadPdb, ValueError, struct.error) as error:
        print(f"reproducible_pdb: {path}: {error}", file=sys.stderr)
        return 1
    with open(path, "wb") as stream:
        stream.write(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
