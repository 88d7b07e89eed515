#!/usr/bin/env python3
"""Holds every #include under src/ to the folders' declared dependencies.

module_deps.txt (written by src/CMakeLists.txt) has one line per folder: "<name> <layer>: <deps>".
A file may include its own folder, core (unless it is in core) and the folders its folder
declares. A declared dependency may
not sit in a higher layer, and the declarations may not form a cycle: CMake accepts cycles among
static libraries, so nothing else would stop them. Nothing outside the window layer includes
platform/linux/.
"""
import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".in"}
WINDOW_LAYER = "platform/linux/"


def read_declarations(path):
    modules = {}
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip():
            continue
        head, _, deps = line.partition(":")
        parts = head.split()
        if len(parts) != 2 or not parts[1].isdigit():
            raise SystemExit(f"{path}:{number}: expected '<name> <layer>: <deps>'")
        modules[parts[0]] = (int(parts[1]), deps.split())
    return modules


def owner_of(relative):
    parts = relative.parts
    if len(parts) == 1:
        return Path(parts[0]).stem  # src/main.cpp belongs to "main"
    return parts[0]


def declaration_errors(modules):
    errors = []
    for name, (layer, deps) in modules.items():
        for dep in deps:
            if dep not in modules:
                errors.append(f"{name} declares {dep}, which is not a folder of src/")
            elif modules[dep][0] > layer:
                errors.append(f"{name} (layer {layer}) declares {dep} of the higher layer {modules[dep][0]}")
    # Cycles among the declarations, each reported once by its path.
    state = {}
    stack = []

    def visit(name):
        state[name] = "open"
        stack.append(name)
        for dep in modules.get(name, (0, []))[1]:
            if dep not in modules:
                continue
            if state.get(dep) == "open":
                cycle = stack[stack.index(dep):] + [dep]
                errors.append("cycle: " + " -> ".join(cycle))
            elif dep not in state:
                visit(dep)
        stack.pop()
        state[name] = "done"

    for name in sorted(modules):
        if name not in state:
            visit(name)
    return errors


def include_errors(modules, src):
    errors = []
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for folder in sorted(folders - set(modules)):
        errors.append(f"src/{folder}/ is not declared in the module list")
    for path in sorted(src.rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src)
        owner = owner_of(relative)
        in_window_layer = str(relative).startswith(WINDOW_LAYER)
        allowed = set(modules.get(owner, (0, []))[1]) | {owner}
        if owner != "core":
            allowed.add("core")  # every folder stands on core
        text = path.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if "/" not in target:
                continue  # a file beside it
            folder = target.split("/", 1)[0]
            if folder not in folders:
                continue  # not one of ours
            line = text.count("\n", 0, match.start()) + 1
            where = f"src/{relative}:{line}"
            if target.startswith(WINDOW_LAYER) and not in_window_layer:
                errors.append(f"{where}: includes {target}; only the window layer itself may")
            elif folder not in allowed:
                errors.append(f"{where}: includes {target}, but {owner} does not declare {folder}")
    return errors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deps", required=True, help="module_deps.txt")
    parser.add_argument("--src", required=True, help="the src/ folder")
    args = parser.parse_args(argv)
    modules = read_declarations(args.deps)
    errors = declaration_errors(modules) + include_errors(modules, Path(args.src))
    for error in errors:
        print(error)
    if errors:
        print(f"{len(errors)} include rule(s) broken")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
