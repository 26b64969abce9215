#!/usr/bin/env python3
"""The tree's layers: each folder may include only its own headers and those
of the folders below it.  The build enforces this for what it compiles (a
library sees only the headers of what it links); this check also covers the
headers no build happens to include, and spells out the rule in one place.

Usage: check-layers.py SOURCE_DIR [--self-test]"""
import os
import re
import sys
import tempfile

# Who may include whom, top to bottom.
BELOW = {
    "buffer": set(),
    "log": {"buffer"},
    "protocol": {"log", "buffer"},
    "transport": {"log", "buffer"},
    "serving": {"protocol", "transport", "log", "buffer"},
    "daemon": {"serving", "protocol", "transport", "log", "buffer"},
    "client": {"protocol", "transport", "log", "buffer"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def headers_by_folder(root):
    owner = {}
    for folder in BELOW:
        for name in os.listdir(os.path.join(root, folder)):
            if name.endswith(".h"):
                if name in owner:
                    yield None, "%s/%s and %s/%s share a basename" % (owner[name], name, folder, name)
                owner[name] = folder
    yield owner, None


def check(root):
    faults = []
    owner = None
    for result, fault in headers_by_folder(root):
        if fault:
            faults.append(fault)
        else:
            owner = result
    for folder, allowed in BELOW.items():
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(root, folder, name), encoding="utf-8") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                where = "%s/%s includes \"%s\"" % (folder, name, header)
                if "/" in header:
                    faults.append(where + ": a path reaches around the layers")
                elif header not in owner:
                    faults.append(where + ": no folder of the tree has it")
                elif owner[header] != folder and owner[header] not in allowed:
                    faults.append(where + ": %s/ is not below %s/" % (owner[header], folder))
    return faults


def self_test():
    """The check finds an upward include, a path include and a shared
    basename in a small tree of its own."""
    with tempfile.TemporaryDirectory() as root:
        for folder in BELOW:
            os.mkdir(os.path.join(root, folder))
        files = {
            "buffer/b.h": "",
            "serving/dispatch.h": '#include "b.h"\n',
            "protocol/up.cpp": '#include "dispatch.h"\n',
            "log/around.cpp": '#include "../serving/dispatch.h"\n',
            "client/b.h": "",
        }
        for path, text in files.items():
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        faults = check(root)
        expected = ["share a basename", "serving/ is not below protocol/", "a path reaches around"]
        missing = [e for e in expected if not any(e in f for f in faults)]
        if missing:
            print("self-test: expected %s, got %s" % (expected, faults))
            return 1
    return 0


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--self-test":
        return self_test()
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
