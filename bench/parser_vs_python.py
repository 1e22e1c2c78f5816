#!/usr/bin/env python3
"""Times Python's libyaml-backed loader merely loading the parser fixtures.

Usage: parser_vs_python.py DIR   (DIR holds SKILL.md, X.yaml and graph.yaml as
written by `bench_parser --write-fixtures DIR`). Prints microseconds per load.
"""
import sys
import timeit

import yaml


def main(directory):
    with open(f"{directory}/SKILL.md", encoding="utf-8") as f:
        skill = f.read()
    frontmatter = skill.split("\n---\n", 1)[0][len("---\n"):]
    with open(f"{directory}/X.yaml", encoding="utf-8") as f:
        manifest = f.read()
    with open(f"{directory}/graph.yaml", encoding="utf-8") as f:
        graph = f.read()

    def load_skill():
        yaml.load(frontmatter, Loader=yaml.CSafeLoader)
        yaml.load(manifest, Loader=yaml.CSafeLoader)

    def load_graph():
        yaml.load(graph, Loader=yaml.CSafeLoader)

    for name, fn in (("skill (SKILL.md frontmatter + X.yaml)", load_skill), ("graph (500 steps)", load_graph)):
        runs, total = timeit.Timer(fn).autorange()
        best = min(timeit.repeat(fn, number=runs, repeat=5)) / runs
        print(f"python CSafeLoader load {name}: {best * 1e6:.1f} us")


if __name__ == "__main__":
    main(sys.argv[1])
