#!/usr/bin/env python3
"""The Python side of the `tool build` benchmark.

  tool_catalog.py make <root> <count>  writes <count> authored tools below
                                       <root>/tools (50 namespaces)
  tool_catalog.py build <root>         what `zelk tool build --all` does, in
                                       Python: read each manifest, find its
                                       sources from run.mjs through relative
                                       specifiers, digest them and the schema,
                                       write the file through a temporary
                                       file, fsync and rename
  tool_catalog.py read <root>          only reads and parses the manifests
  tool_catalog.py check <root>         fails unless every built manifest holds
                                       the hashes build computes
"""
import hashlib
import json
import os
import re
import sys

SPECIFIER = re.compile(r"""["'](\.\.?/[^"'\\]*)["']""")


def make(root, count):
    for i in range(count):
        tool = os.path.join(root, "tools", f"ns{i % 50:02d}", f"tool{i:04d}")
        os.makedirs(tool, exist_ok=True)
        manifest = {
            "name": f"ns{i % 50:02d}.tool{i:04d}",
            "description": f"Benchmark tool number {i}",
            "source": {"type": "cli-tool", "command": "node", "args": ["run.mjs"], "timeout_seconds": 30,
                       "sandbox": {"profile": "readonly"}},
            "inputs": {"path": {"type": "string", "required": True, "description": "Where to read"},
                       "limit": {"type": "integer", "required": False, "default": 100}},
            "scopes": [f"ns{i % 50:02d}.read"],
            "zelk": {"artifacts": {"wrap_as": "result", "named_emits": {"text": "doc.text"}}},
        }
        with open(os.path.join(tool, "manifest.json"), "w") as f:
            json.dump(manifest, f, indent=2)
        with open(os.path.join(tool, "run.mjs"), "w") as f:
            f.write("import { helper } from './lib.mjs';\nconsole.log(helper(process.argv[2]));\n")
        with open(os.path.join(tool, "lib.mjs"), "w") as f:
            f.write("export function helper(x) { return `read ${x}`; }\n" * 20)


def tools(root):
    base = os.path.join(root, "tools")
    for ns in sorted(os.listdir(base)):
        for name in sorted(os.listdir(os.path.join(base, ns))):
            tool = os.path.join(base, ns, name)
            if os.path.exists(os.path.join(tool, "manifest.json")):
                yield tool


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
        for specifier in SPECIFIER.findall(seen[real].decode("utf-8")):
            reached = os.path.join(os.path.dirname(real), specifier)
            if os.path.exists(reached):
                queue.append(os.path.realpath(reached))
    base = os.path.realpath(tool)
    digest = hashlib.sha256()
    for path in sorted(seen, key=lambda p: p.split("/")):
        digest.update(os.path.relpath(path, base).encode() + b"\0" + seen[path] + b"\0")
    return "sha256:" + digest.hexdigest()


def schema_hash(manifest):
    artifacts = manifest.get("zelk", {}).get("artifacts", {})
    output = manifest.get("output")
    if output is None:
        output = {k: artifacts[k] for k in ("wrap_as", "named_emits") if k in artifacts}
    document = {"inputs": manifest["inputs"], "artifacts": artifacts, "output": output}
    text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def write_durable(path, data):
    directory = os.path.dirname(path)
    temp = os.path.join(directory, f".manifest.json.tmp.{os.getpid()}")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.rename(temp, path)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(dfd)
    os.close(dfd)


def read_manifest(tool):
    with open(os.path.join(tool, "manifest.json"), "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def build(root):
    for tool in tools(root):
        manifest = read_manifest(tool)
        manifest["source_hash"] = source_hash(tool)
        manifest["schema_hash"] = schema_hash(manifest)
        text = json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"
        write_durable(os.path.join(tool, "manifest.json"), text.encode())


def read(root):
    for tool in tools(root):
        read_manifest(tool)


def check(root):
    for tool in tools(root):
        manifest = read_manifest(tool)
        if (manifest["source_hash"], manifest["schema_hash"]) != (source_hash(tool), schema_hash(manifest)):
            sys.exit(f"{tool}: the written hashes are not the ones computed here")


if __name__ == "__main__":
    command, root = sys.argv[1], sys.argv[2]
    if command == "make":
        make(root, int(sys.argv[3]))
    else:
        {"build": build, "read": read, "check": check}[command](root)
