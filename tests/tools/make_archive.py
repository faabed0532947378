#!/usr/bin/python3
"""Writes a test archive exactly as described, hostile names and links included.

    make_archive.py SPEC.json OUT

SPEC: {"format": "tgz" | "tar" | "zip", "entries": [ENTRY, ...]}
ENTRY: {"name": "...", "type": "file" | "dir" | "symlink" | "hardlink",
        "text": "...", "copy": "/path/of/a/file", "zeros": N, "random": N,
        "target": "..." (links), "mode": 493 (decimal)}
A zip entry of type "symlink" is recorded as made on Unix with the
symbolic-link mode, its target as its content.
"""
import io
import json
import os
import sys
import tarfile
import zipfile


def content(entry):
    if "copy" in entry:
        with open(entry["copy"], "rb") as f:
            return f.read()
    if "random" in entry:
        return os.urandom(entry["random"])
    if "zeros" in entry:
        return b"\0" * entry["zeros"]
    return entry.get("text", "").encode()


def write_tar(spec, out):
    mode = "w:gz" if spec["format"] == "tgz" else "w"
    with tarfile.open(out, mode, format=tarfile.GNU_FORMAT) as tar:
        for e in spec["entries"]:
            info = tarfile.TarInfo(e["name"])
            kind = e.get("type", "file")
            info.mode = e.get("mode", 0o755 if kind == "dir" else 0o644)
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = e["target"]
                tar.addfile(info)
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = e["target"]
                tar.addfile(info)
            else:
                data = content(e)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))


def write_zip(spec, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in spec["entries"]:
            info = zipfile.ZipInfo(e["name"])
            info.create_system = 3
            kind = e.get("type", "file")
            if kind == "symlink":
                info.external_attr = (0o120777 << 16)
                z.writestr(info, e["target"])
            elif kind == "dir":
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
            else:
                info.external_attr = (0o100000 | e.get("mode", 0o644)) << 16
                z.writestr(info, content(e))


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    if spec["format"] == "zip":
        write_zip(spec, sys.argv[2])
    else:
        write_tar(spec, sys.argv[2])


main()
