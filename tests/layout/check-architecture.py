#!/usr/bin/env python3
"""docs/architecture.md names every file of the code folders: under "## Files"
each folder has a section "### `FOLDER/`" with a table whose first column names
its files (their paths below the folder, in backticks).  A source and its
header are one entry: `x.cpp` names x.h too, and `x.h` names x.cpp.  A file
that no row names, and a row that names no file, are faults, so the listing
stays true as files are added, split, moved and removed.

Usage: check-architecture.py SOURCE_DIR [--self-test]"""
import os
import re
import sys
import tempfile

FOLDERS = ["buffer", "log", "protocol", "transport", "serving", "daemon", "client",
           "tests/support", "tests/layout", "bench", "scripts", "contrib"]
# What is not one of the folder's files: its build description, and what
# running the scripts leaves behind.
UNLISTED = re.compile(r"(^|/)(CMakeLists\.txt|__pycache__/.*|.*\.pyc)$")
SECTION = re.compile(r"^### `([^`]+)/`\s*$")
NAME = re.compile(r"`([^`]+)`")
PAIRED = (".cpp", ".h")


def files_of(root, folder):
    base = os.path.join(root, folder)
    for d, dirs, names in os.walk(base):
        dirs.sort()
        for name in sorted(names):
            rel = os.path.relpath(os.path.join(d, name), base)
            if not UNLISTED.search(rel):
                yield rel


def named_by_section(doc):
    """{folder: set of names in the first column of its table}"""
    named, folder, in_files = {}, None, False
    for line in doc.split("\n"):
        if line.startswith("## "):
            in_files, folder = line.strip() == "## Files", None
            continue
        if not in_files:
            continue
        m = SECTION.match(line)
        if m:
            folder = m.group(1)
            named.setdefault(folder, set())
        elif folder and line.startswith("|") and not line.startswith("|---"):
            first = line.split("|")[1]
            named[folder].update(NAME.findall(first))
    return named


def stem_of(name):
    for ext in PAIRED:
        if name.endswith(ext):
            return name[: -len(ext)]
    return None


def check(root):
    with open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8") as f:
        named = named_by_section(f.read())
    faults = []
    for folder in FOLDERS:
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        if folder not in named:
            faults.append(f"docs/architecture.md has no section ### `{folder}/` under ## Files")
            continue
        files = set(files_of(root, folder))
        stems = {stem_of(n) for n in named[folder]} - {None}
        for rel in sorted(files):
            if rel not in named[folder] and stem_of(rel) not in stems:
                faults.append(f"{folder}/{rel}: not named in docs/architecture.md")
        for name in sorted(named[folder]):
            stem = stem_of(name)
            if name not in files and not (stem and any(stem + ext in files for ext in PAIRED)):
                faults.append(f"docs/architecture.md names {folder}/{name}, which is not in the tree")
    for folder in sorted(set(named) - set(FOLDERS)):
        faults.append(f"docs/architecture.md lists ### `{folder}/`, which this check does not know")
    return faults


def self_test():
    """An unnamed file and a name of a removed file must both be found."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "buffer"))
        for name in ("nib-buffer.cpp", "nib-buffer.h", "unnamed.cpp", "CMakeLists.txt"):
            open(os.path.join(root, "buffer", name), "w").close()
        with open(os.path.join(root, "docs", "architecture.md"), "w") as f:
            f.write("# A\n\n## Files\n\n### `buffer/`\n\n| file | what |\n|---|---|\n"
                    "| `nib-buffer.cpp` | the buffer, `gone.cpp` in the text is no entry |\n"
                    "| `gone.cpp` | removed |\n")
        faults = check(root)
        expected = ["buffer/unnamed.cpp: not named in docs/architecture.md",
                    "docs/architecture.md names buffer/gone.cpp, which is not in the tree"]
        if faults != expected:
            print("self-test: expected", expected, "got", faults)
            return 1
    print("the check finds an unnamed file and a stale name")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[2] == "--self-test":
        return self_test()
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s): docs/architecture.md's ## Files must name every file of {', '.join(FOLDERS)}")
        return 1
    print("docs/architecture.md names every file of the code folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
