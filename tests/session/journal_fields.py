#!/usr/bin/env python3
"""Reads `journalctl -o json` from standard input and prints, for each entry,
the values of the fields named on the command line separated by tabs ("-"
for a field the entry lacks), so that the shell can test them line by line.
A value that journalctl gives as a byte array is decoded as UTF-8."""
import json
import sys

for line in sys.stdin:
    entry = json.loads(line)
    values = []
    for name in sys.argv[1:]:
        value = entry.get(name)
        if value is None:
            value = "-"
        elif isinstance(value, list):
            value = bytes(value).decode("utf-8", "replace")
        values.append(str(value).replace("\t", " ").replace("\n", " "))
    print("\t".join(values))
