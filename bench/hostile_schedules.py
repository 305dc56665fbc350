#!/usr/bin/env python3
"""Writes schedule files shaped to make a reader's memory grow far past the
file, and runs one tick on each with bench's tick_memory, printing its peak.

  text-never-due.txt   9.5 MB old text form: one job, never due, whose
                       command holds 4.7 million one-letter strings
  binary-shared-empty.bplist
                       3.7 MB binary: "Jobs" refers 3.9 million times to
                       one empty string
  binary-nested-shared.bplist
                       about 125 bytes binary: 20 levels of arrays, each
                       holding the next level twice (2^20 leaves)
  text-deep-nesting.txt
                       8 MB old text form: one never-due job whose command
                       holds 8,000 arrays nested 500 deep

Each is refused; the line the agent logs says why.

Usage: hostile_schedules.py FOLDER [TICK_MEMORY]
"""
import os
import struct
import subprocess
import sys


def binary_plist(objects, top=0, ref_width=4, offset_width=4):
    """A bplist00 file of the given encoded objects."""
    out = bytearray(b"bplist00")
    offsets = []
    for o in objects:
        offsets.append(len(out))
        out += o
    table = len(out)
    for off in offsets:
        out += off.to_bytes(offset_width, "big")
    out += bytes(6) + bytes([offset_width, ref_width])
    out += struct.pack(">QQQ", len(objects), top, table)
    return bytes(out)


def marker(kind, count, ref_width):
    if count < 15:
        return bytes([kind << 4 | count])
    return bytes([kind << 4 | 0xF, 0x13]) + count.to_bytes(8, "big")


def refs(values, width):
    return b"".join(v.to_bytes(width, "big") for v in values)


def ascii(text):
    return marker(0x5, len(text), 1) + text.encode()


def write(folder):
    files = {}
    path = os.path.join(folder, "text-never-due.txt")
    with open(path, "w") as out:
        out.write('{ Jobs = { a = { time = "0 0 30 2 *"; command = (')
        out.write("x," * 4_700_000)
        out.write("x); }; }; }\n")
    files["text, 9.5 MB, one never-due job of 4.7M strings"] = path

    # root {Jobs: [3.9M x ref to ""]}: objects 0 root, 1 "Jobs", 2 array, 3 "".
    count = 3_900_000
    root = marker(0xD, 1, 1) + refs([1], 1) + refs([2], 1)
    array = marker(0xA, count, 1) + bytes([3]) * count
    path = os.path.join(folder, "binary-shared-empty.bplist")
    with open(path, "wb") as out:
        out.write(binary_plist([root, ascii("Jobs"), array, ascii("")], ref_width=1, offset_width=4))
    files["binary, 3.7 MB, 3.9M references to one empty string"] = path

    # root {Jobs: level 0}; level i = [i+1, i+1]; level 20 = "".
    levels = 20
    objects = [marker(0xD, 1, 1) + refs([1], 1) + refs([2], 1), ascii("Jobs")]
    for i in range(levels):
        objects.append(marker(0xA, 2, 1) + refs([3 + i, 3 + i], 1))
    objects.append(ascii(""))
    path = os.path.join(folder, "binary-nested-shared.bplist")
    with open(path, "wb") as out:
        out.write(binary_plist(objects, ref_width=1, offset_width=1))
    files["binary, %d bytes, 20 levels of shared arrays" % os.path.getsize(path)] = path

    path = os.path.join(folder, "text-deep-nesting.txt")
    with open(path, "w") as out:
        out.write('{ Jobs = { a = { time = "0 0 30 2 *"; command = (')
        out.write(("(" * 500 + ")" * 500 + ",") * 8_000)
        out.write("x); }; }; }\n")
    files["text, 8 MB, 8,000 arrays nested 500 deep"] = path
    return files


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    files = write(folder)
    if len(sys.argv) < 3:
        return
    for what, path in files.items():
        run = subprocess.run([sys.argv[2], path, "1"], check=True, text=True, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        logged = run.stderr.strip().splitlines()
        print("%-55s %s" % (what, run.stdout.strip()))
        print("%-55s %s" % ("", logged[-1] if logged else "(nothing logged)"))


if __name__ == "__main__":
    main()
