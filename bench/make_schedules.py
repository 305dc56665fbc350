#!/usr/bin/env python3
"""Writes the benchmark schedule of COUNT jobs in the three forms:
BASE.xml and BASE.bplist (by plistlib, as a schedule written elsewhere would
look) and BASE.txt (the old text form). Each job has a "time" and a "command"
of three short strings; the root also has an "oci" of five strings.

Usage: make_schedules.py BASE COUNT
"""
import plistlib
import sys

OCI = {"PATH": "/usr/bin:/bin", "HOME": "/home/user", "LANG": "en_US.UTF-8", "USER": "user", "TMPDIR": "/tmp"}


def write(base, count):
    jobs = {"job-%06d" % i: {"time": "%d %d * * *" % (i % 60, i % 24),
                             "command": ["--run", "job-%d" % i, "--quiet"]} for i in range(count)}
    root = {"Jobs": jobs, "oci": OCI}
    with open(base + ".xml", "wb") as out:
        out.write(plistlib.dumps(root, fmt=plistlib.FMT_XML))
    with open(base + ".bplist", "wb") as out:
        out.write(plistlib.dumps(root, fmt=plistlib.FMT_BINARY))
    with open(base + ".txt", "w") as out:
        out.write("{\n  Jobs = {\n")
        for i in range(count):
            out.write('    job-%06d = { time = "%d %d * * *"; command = (--run, "job-%d", --quiet); };\n'
                      % (i, i % 60, i % 24, i))
        out.write("  };\n  oci = { " + " ".join("%s = %s;" % kv for kv in OCI.items()) + " };\n}\n")


if __name__ == "__main__":
    write(sys.argv[1], int(sys.argv[2]))
