#!/usr/bin/env python3
"""Holds every #include under src/ to the folders' declared dependencies and public headers.

module_deps.txt (written by src/CMakeLists.txt) has one line per folder:
"<name> <layer>: <deps> [| <public headers>]". A file may include its own folder, core (unless it
is in core) and the folders its folder declares. A declared dependency may not sit in a higher
layer, and the declarations may not form a cycle: CMake accepts cycles among static libraries, so
nothing else would stop them. A layer may be split into sub-layers ("4a", "4b", ...): then every
module of it has one, and a module declares only modules of a lower sub-layer, never of its own.
Nothing outside the window layer includes platform/linux/.

Of another folder a file may include only that folder's public headers: the ones its line lists
(paths inside the folder, shell patterns allowed) or, with no list, every header. A listed header
is one another module includes: what only the module itself or the tests use stays off the list
(tests include a module's headers through their own target). A header under a detail/ or internal/
folder is private to its module whatever the list says. Inside a module a
subfolder never includes a commands file (commands.hpp, *_commands.hpp) of a folder above it: the
commands layer sits on top of what its subfolders build.
"""
import argparse
import fnmatch
import re
import sys
from pathlib import Path, PurePosixPath

LAYER = re.compile(r"^(\d+)([a-z]?)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".in"}
WINDOW_LAYER = "platform/linux/"
PRIVATE_FOLDERS = {"detail", "internal"}


class Module:
    def __init__(self, layer, sub, deps, public):
        self.layer = layer
        self.sub = sub  # "" when the layer has no sub-layers
        self.deps = deps
        self.public = public  # None: every header not in a private folder


def read_declarations(path):
    modules = {}
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip():
            continue
        head, _, rest = line.partition(":")
        deps, bar, public = rest.partition("|")
        parts = head.split()
        layer = LAYER.match(parts[1]) if len(parts) == 2 else None
        if not layer:
            raise SystemExit(f"{path}:{number}: expected '<name> <layer>: <deps> [| <public headers>]'")
        modules[parts[0]] = Module(int(layer.group(1)), layer.group(2), deps.split(), public.split() if bar else None)
    return modules


def owner_of(relative):
    parts = relative.parts
    if len(parts) == 1:
        return Path(parts[0]).stem  # src/main.cpp belongs to "main"
    return parts[0]


def declaration_errors(modules):
    errors = []
    split = {m.layer for m in modules.values() if m.sub}
    for name, module in sorted(modules.items()):
        if module.layer in split and not module.sub:
            errors.append(f"{name} has no sub-layer of layer {module.layer}, which is split in sub-layers")
    for name, module in modules.items():
        for dep in module.deps:
            if dep not in modules:
                errors.append(f"{name} declares {dep}, which is not a folder of src/")
                continue
            other = modules[dep]
            if other.layer > module.layer:
                errors.append(f"{name} (layer {module.layer}) declares {dep} of the higher layer {other.layer}")
            elif other.layer == module.layer and module.sub and other.sub and other.sub >= module.sub:
                how = "its own" if other.sub == module.sub else "the higher"
                errors.append(f"{name} (layer {module.layer}{module.sub}) declares {dep} of {how} sub-layer "
                              f"{other.layer}{other.sub}")
    # Cycles among the declarations, each reported once by its path.
    state = {}
    stack = []

    def visit(name):
        state[name] = "open"
        stack.append(name)
        for dep in modules[name].deps if name in modules else []:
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


def is_private(inside):
    return any(part in PRIVATE_FOLDERS for part in inside.parts[:-1])


def is_public(module, inside):
    if is_private(inside):
        return False
    if module is None or module.public is None:
        return True
    return any(fnmatch.fnmatchcase(str(inside), pattern) for pattern in module.public)


def is_commands_file(name):
    return name in ("commands.hpp", "commands.h") or name.endswith("_commands.hpp")


def public_list_errors(modules, src):
    errors = []
    for name, module in sorted(modules.items()):
        for pattern in module.public or []:
            if not any(src.joinpath(name).glob(pattern)):
                errors.append(f"{name} lists the public header {pattern}, which is not in src/{name}/")
    return errors


def include_errors(modules, src, used):
    """`used` gets (folder, header inside it) for every include from another module."""
    errors = []
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for folder in sorted(folders - set(modules)):
        errors.append(f"src/{folder}/ is not declared in the module list")
    for path in sorted(src.rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        relative = PurePosixPath(path.relative_to(src).as_posix())
        owner = owner_of(relative)
        in_window_layer = str(relative).startswith(WINDOW_LAYER)
        allowed = set(modules[owner].deps if owner in modules else []) | {owner}
        if owner != "core":
            allowed.add("core")  # every folder stands on core
        text = path.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if "/" not in target:
                continue  # a file beside it
            folder, inside = target.split("/", 1)
            if folder not in folders:
                continue  # not one of ours
            if folder != owner:
                used.add((folder, inside))
            line = text.count("\n", 0, match.start()) + 1
            where = f"src/{relative}:{line}"
            target_path = PurePosixPath(target)
            if target.startswith(WINDOW_LAYER) and not in_window_layer:
                errors.append(f"{where}: includes {target}; only the window layer itself may")
            elif folder not in allowed:
                errors.append(f"{where}: includes {target}, but {owner} does not declare {folder}")
            elif folder != owner and not is_public(modules.get(folder), PurePosixPath(inside)):
                errors.append(f"{where}: includes {target}, which is private to {folder}")
            elif (folder == owner and is_commands_file(target_path.name)
                  and target_path.parent != relative.parent
                  and target_path.parent in relative.parents):
                errors.append(f"{where}: includes {target}, a commands file of a folder above it")
    return errors


def unused_public_errors(modules, used):
    errors = []
    for name, module in sorted(modules.items()):
        for pattern in module.public or []:
            if not any(folder == name and fnmatch.fnmatchcase(inside, pattern) for folder, inside in used):
                errors.append(f"{name} lists the public header {pattern}, which no other module includes")
    return errors


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deps", required=True, help="module_deps.txt")
    parser.add_argument("--src", required=True, help="the src/ folder")
    args = parser.parse_args(argv)
    modules = read_declarations(args.deps)
    src = Path(args.src)
    used = set()
    errors = declaration_errors(modules) + public_list_errors(modules, src) + include_errors(modules, src, used)
    errors += unused_public_errors(modules, used)
    for error in errors:
        print(error)
    if errors:
        print(f"{len(errors)} include rule(s) broken")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
