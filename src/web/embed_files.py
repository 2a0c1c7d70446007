#!/usr/bin/env python3
"""Packs the web files under <root>/static into a C++ source: one gzip stream per file,
its size, mode and modification time, one accessor per file and the name table. The
public libraries come from <root>/node_modules (npm ci), placed under the store names
that <root>/static-files.json gives them."""

import json

import gzip
import os
import re
import sys


def accessor_name(store_name):
    pieces = [p for p in re.split(r"[^A-Za-z0-9]+", store_name) if p]
    first, rest = pieces[0].lower(), pieces[1:]
    return first + "".join(p[:1].upper() + p[1:].lower() for p in rest)


def literal(data):
    """The bytes as adjacent string literals of three-digit octal escapes."""
    lines = []
    for i in range(0, len(data), 40):
        lines.append('"' + "".join("\\%03o" % b for b in data[i:i + 40]) + '"')
    return "\n    ".join(lines) if lines else '""'


def library_files(root):
    table = os.path.join(root, "static-files.json")
    if not os.path.exists(table):
        return []
    with open(table, encoding="utf-8") as f:
        mapping = json.load(f)
    modules = os.path.join(root, "node_modules")
    found = []
    for store, source in mapping.items():
        path = os.path.join(modules, source)
        if not os.path.isfile(path):
            sys.exit(f"{path} is missing: run scripts/deps.sh (npm ci in web/)")
        with open(path, "rb") as f:
            found.append((store, f.read(), int(os.stat(path).st_mtime)))
    return found


def main():
    root, out = sys.argv[1], sys.argv[2]
    files = []
    for folder, dirs, names in os.walk(os.path.join(root, "static")):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            store = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, "rb") as f:
                data = f.read()
            files.append((store, data, int(os.stat(path).st_mtime)))
    # A library may also lie in web/static (a build's copy) when its bytes are the same.
    committed = {store: data for store, data, _ in files}
    for store, data, mtime in library_files(root):
        if store not in committed:
            files.append((store, data, mtime))
        elif committed[store] != data:
            sys.exit(f"{store} differs between web/static and static-files.json")
    files.sort()

    seen = {}
    parts = [
        "// Generated from web/static at build time; do not edit.",
        '#include "web/assets.h"',
        "",
        "namespace qvhub::web::asset {",
        "namespace {",
        "",
    ]
    for i, (store, data, _) in enumerate(files):
        gz = gzip.compress(data, compresslevel=9, mtime=0)
        parts.append(f"// {store}")
        parts.append(f"constexpr char kGz{i}[] =\n    {literal(gz)};")
        parts.append(f"constexpr std::size_t kGzSize{i} = {len(gz)};")
        parts.append("")
    parts.append("}  // namespace")
    parts.append("")
    for i, (store, data, mtime) in enumerate(files):
        name = accessor_name(store)
        if name in seen:
            sys.exit(f"{store} and {seen[name]} share the accessor name {name}")
        seen[name] = store
        parts.append(f"Result<AssetRecord> {name}() {{")
        parts.append(f"    return ReadStored(StoredFiles()[{i}]);")
        parts.append("}")
    parts.append("")
    parts.append("std::span<const StoredFile> StoredFiles() {")
    parts.append("    static const StoredFile table[] = {")
    for i, (store, data, mtime) in enumerate(files):
        esc = store.replace("\\", "\\\\").replace('"', '\\"')
        parts.append(f'        {{"{esc}", {{reinterpret_cast<const unsigned char*>(kGz{i}), '
                     f"kGzSize{i}}}, {len(data)}, 0644, {mtime}, &{accessor_name(store)}}},")
    if not files:
        parts.append("        {},")
    parts.append("    };")
    count = len(files)
    parts.append(f"    return std::span<const StoredFile>(table, {count});")
    parts.append("}")
    parts.append("")
    parts.append("}  // namespace qvhub::web::asset")
    text = "\n".join(parts) + "\n"

    # Leave the file alone when nothing changed, so the build does not redo its work.
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
