#!/usr/bin/env python3
"""Checks a built tool catalog independently of zelk: every
tools/<namespace>/<tool>/manifest.json must re-dump to its own bytes, and its
source_hash and schema_hash must be what the documented rules give.

Usage: check_catalog.py <project-root>. Prints one line per disagreement;
exit status 0 when at least one manifest was checked and all agree."""
import hashlib
import json
import os
import re
import sys

EXTENSIONS = [".ts", ".tsx", ".mts", ".cts", ".js", ".mjs", ".cjs"]
SIBLINGS = {"js": ["ts", "tsx"], "mjs": ["mts", "ts"], "cjs": ["cts", "ts"]}


def specifiers(text):
    out, i = [], 0
    while i < len(text):
        quote = text[i]
        i += 1
        if quote not in "\"'":
            continue
        start = i
        while i < len(text) and text[i] != quote:
            i += 2 if text[i] == "\\" else 1
        literal = text[start:i] if i < len(text) else text[start:-1]
        i += 1
        if literal.startswith("./") or literal.startswith("../"):
            out.append(literal)
    return out


def candidates(path):
    name = os.path.basename(path)
    stem, dot, ext = name.rpartition(".")
    if dot and stem:
        base = path[: len(path) - len(ext)]
        return [path] + [base + e for e in SIBLINGS.get(ext, [])]
    return [path + e for e in EXTENSIONS] + [os.path.join(path, "index" + e) for e in EXTENSIONS]


def source_hash(tool):
    queue = [os.path.join(tool, "src/index.ts"), os.path.join(tool, "run.mjs")]
    seen = {}
    for entry in queue:
        if not os.path.exists(entry):
            continue
        real = os.path.realpath(entry)
        if real in seen:
            continue
        with open(real, "rb") as f:
            seen[real] = f.read()
        for spec in specifiers(seen[real].decode("utf-8")):
            spec = re.split("[?#]", spec)[0]
            joined = os.path.join(os.path.dirname(real), spec)
            found = next((c for c in candidates(joined) if os.path.exists(c)), None)
            if found:
                queue.append(os.path.realpath(found))
    if not seen:
        return "sha256:" + hashlib.sha256(b"no-source").hexdigest()
    base = os.path.realpath(tool)
    data = b""
    for path in sorted(seen, key=lambda p: p.split("/")):
        data += os.path.relpath(path, base).encode() + b"\0" + seen[path] + b"\0"
    return "sha256:" + hashlib.sha256(data).hexdigest()


def schema_hash(manifest):
    document = {"output": manifest["output"]}
    if "inputs" in manifest:
        document["inputs"] = manifest["inputs"]
    if isinstance(manifest.get("zelk"), dict) and "artifacts" in manifest["zelk"]:
        document["artifacts"] = manifest["zelk"]["artifacts"]
    text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


def main():
    root = sys.argv[1]
    checked, failures = 0, []
    tools_dir = os.path.join(root, "tools")
    for namespace in sorted(os.listdir(tools_dir)):
        for name in sorted(os.listdir(os.path.join(tools_dir, namespace))):
            tool = os.path.join(tools_dir, namespace, name)
            path = os.path.join(tool, "manifest.json")
            if not os.path.isfile(path):
                continue
            checked += 1
            with open(path, "rb") as f:
                raw = f.read()
            manifest = json.loads(raw)
            if (json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode("utf-8") != raw:
                failures.append(f"{path}: re-dumped bytes differ")
            if manifest.get("source_hash") != source_hash(tool):
                failures.append(f"{path}: source_hash {manifest.get('source_hash')} != {source_hash(tool)}")
            if manifest.get("schema_hash") != schema_hash(manifest):
                failures.append(f"{path}: schema_hash {manifest.get('schema_hash')} != {schema_hash(manifest)}")
    for failure in failures:
        print(failure)
    return 0 if checked and not failures else 1


if __name__ == "__main__":
    sys.exit(main())
