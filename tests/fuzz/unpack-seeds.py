#!/usr/bin/env python3
"""Writes the unpacker's seed corpus (corpus/unpack_fuzz): small tar, tar.gz and zip
archives, a normal one and each way an archive may try to write outside its folder, plus
entry lists that the fuzz target writes as a tar archive itself. The files are committed;
run this again after changing it:  python3 tests/fuzz/unpack-seeds.py
"""
import gzip
import io
import pathlib
import stat
import tarfile
import zipfile

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "unpack_fuzz"


def tar_entry(name, kind="f", data=b"", mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.mode = mode
    info.mtime = 0
    info.type = {"f": tarfile.REGTYPE, "d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE}[kind]
    info.linkname = link
    info.size = len(data) if kind == "f" else 0
    return info, io.BytesIO(data) if kind == "f" else None


def tar_bytes(entries):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for entry in entries:
            archive.addfile(*tar_entry(*entry))
    return buffer.getvalue()


def zip_bytes(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for name, kind, data, mode, link in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.create_system = 3  # Unix, so the mode bits below are read
            file_type = {"f": stat.S_IFREG, "d": stat.S_IFDIR, "l": stat.S_IFLNK}[kind]
            info.external_attr = (file_type | mode) << 16
            archive.writestr(info, link.encode() if kind == "l" else data)
    return buffer.getvalue()


def entry(name, kind="f", data=b"x", mode=None, link=""):
    if mode is None:
        mode = {"d": 0o755, "l": 0o777}.get(kind, 0o644)
    return (name, kind, data, mode, link)


NORMAL = [
    entry("node-v1-linux-x64/", "d", mode=0o755),
    entry("node-v1-linux-x64/bin/", "d", mode=0o755),
    entry("node-v1-linux-x64/bin/node", data=b"#!/bin/sh\n", mode=0o755),
    entry("node-v1-linux-x64/lib/node_modules/npm/bin/npm-cli.js", data=b"cli"),
    entry("node-v1-linux-x64/bin/npm", "l", link="../lib/node_modules/npm/bin/npm-cli.js"),
    entry("node-v1-linux-x64/./share/doc.txt", data=b"doc", mode=0o640),
]

TAR_CASES = {
    "normal": NORMAL + [entry("node-v1-linux-x64/bin/node2", "h", link="node-v1-linux-x64/bin/node")],
    "dotdot": [entry("top/ok"), entry("top/../escaped"), entry("top/a/../../../escaped")],
    "absolute": [entry("top/ok"), entry("/tmp/corvane-escaped")],
    "symlink-out": [entry("top/up", "l", link="../../escaped"), entry("top/abs", "l", link="/etc")],
    "symlink-then-write": [entry("top/dir", "l", link="sub"), entry("top/dir/file", data=b"through the link")],
    "symlink-chain": [entry("top/a/b/c/", "d"), entry("top/a/b/c/s", "l", link="../.."),
                      entry("top/t", "l", link="a/b/c/s/../../..")],
    "hardlink-out": [entry("top/h", "h", link="top/../../sentinel"), entry("top/p", "h", link="/etc/passwd")],
    "hardlink-to-link": [entry("top/l", "l", link="../../../sentinel"), entry("top/h", "h", link="top/l")],
    "hardlink-moves-link": [entry("top/a/b/", "d"), entry("top/a/b/l", "l", link="../.."),
                            entry("top/h", "h", link="top/a/b/l")],
    "nested": [entry("top/a/b/c/d/e/f/g/file", data=b"deep"), entry("top/a/b/ro/", "d", mode=0o555),
               entry("top/a/b/ro/inside"), entry("top/suid", data=b"run", mode=0o4755),
               entry("top/sticky/", "d", mode=0o1777)],
    "long-paths": [entry("top/" + "a/" * 2100 + "f", data=b"deeper than a path goes"),
                   entry("top/" + "n" * 256, data=b"a name longer than a name goes")],
}

ZIP_CASES = {
    "normal": [entry("node-v1-win-x64/", "d", b""), entry("node-v1-win-x64/node.exe", data=b"exe"),
               entry("node-v1-win-x64/node_modules/", "d", b""),
               entry("node-v1-win-x64/npm", "l", link="node_modules/npm/bin/npm-cli.js")],
    "dotdot": [entry("top/ok"), entry("top/../escaped"), entry("top\\..\\..\\escaped")],
    "absolute": [entry("top/ok"), entry("/tmp/corvane-escaped")],
    "symlink-out": [entry("top/up", "l", link="../../escaped"), entry("top/abs", "l", link="/etc")],
    "nested": [entry("top/a/b/c/d/file", data=b"deep"), entry("top/folder\\", "d", b""),
               entry("top/suid", data=b"run", mode=0o4755)],
}

LISTS = {
    "normal": "d top\nf top/bin/node\nl top/bin/npm ../lib/npm-cli.js\nf top/lib/npm-cli.js\nh top/bin/node2 top/bin/node\n",
    "escapes": "f top/../escaped\nl top/up ../../escaped\nl top/dir sub\nf top/dir/file\nh top/h /etc/passwd\n",
    "link-chain": "d top/a/b/c\nl top/a/b/c/s ../..\nl top/t a/b/c/s/../../..\n",
    "hardlink-moves-link": "d top/a/b\nl top/a/b/l ../..\nh top/h top/a/b/l\n",
    "kept-top": "keep\nx cloudflared\nD locked\nf locked/file\n",
}


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, entries in TAR_CASES.items():
        plain = tar_bytes(entries)
        (OUT / f"{name}.tar.gz").write_bytes(gzip.compress(plain, mtime=0))
    (OUT / "normal.tar").write_bytes(tar_bytes(TAR_CASES["normal"]))
    for name, entries in ZIP_CASES.items():
        (OUT / f"{name}.zip").write_bytes(zip_bytes(entries))
    for name, text in LISTS.items():
        (OUT / f"{name}.list").write_text(text)


if __name__ == "__main__":
    main()
