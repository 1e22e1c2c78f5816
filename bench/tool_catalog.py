#!/usr/bin/env python3
"""The Python side of the `tool build` benchmark.

  tool_catalog.py make <root> <count>  writes <count> authored tools below
                                       <root>/tools (50 namespaces)
  tool_catalog.py build <root>         what `zelk tool build --all` does, in
                                       Python: read each manifest, find its
                                       sources from run.mjs through relative
                                       specifiers, resolve the output block,
                                       digest sources and schema, write the
                                       file through a temporary file, fsync
                                       and rename
  tool_catalog.py read <root>          only reads and parses the manifests
"""
import json
import os
import sys

# The test suite's independent checker holds the discovery and digest rules.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cli", "tool"))
from check_catalog import schema_hash, source_hash  # noqa: E402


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
        if "output" not in manifest:
            artifacts = manifest.get("zelk", {}).get("artifacts", {})
            manifest["output"] = {k: artifacts[k] for k in ("wrap_as", "named_emits") if k in artifacts}
        manifest["source_hash"] = source_hash(tool)
        manifest["schema_hash"] = schema_hash(manifest)
        text = json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"
        write_durable(os.path.join(tool, "manifest.json"), text.encode())


def read(root):
    for tool in tools(root):
        read_manifest(tool)


if __name__ == "__main__":
    command, root = sys.argv[1], sys.argv[2]
    if command == "make":
        make(root, int(sys.argv[3]))
    else:
        {"build": build, "read": read}[command](root)
