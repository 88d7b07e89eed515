#!/usr/bin/env python3
"""The include checker on a small tree: clean as built, and each broken rule caught."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).with_name("check_includes.py")

DECLARATIONS = """core 0:
platform 1:
ipc 2: platform
net 3: | socket.hpp
pty 3: ipc | session.hpp
agy 3: pty
hooks 4a: pty net | commands.hpp server.cpp
review 4b: hooks agy
app 5: hooks ipc pty review
main 6: app
"""

FILES = {
    "core/json.hpp": "#pragma once\n#include <string>\n",
    "platform/platform.hpp": '#include "core/json.hpp"\n',
    "platform/linux/shell.cpp": '#include "platform/linux/gtk.hpp"\n#include "platform/platform.hpp"\n',
    "platform/linux/gtk.hpp": "#pragma once\n",
    "ipc/invoke.hpp": '#include "platform/platform.hpp"\n#include "core/json.hpp"\n',
    "pty/session.hpp": '#include "ipc/invoke.hpp"\n#include "local.hpp"\n',
    "pty/local.hpp": "#pragma once\n",
    "pty/detail/buffer.hpp": "#pragma once\n",
    "net/socket.hpp": '#include "net/detail/frame.hpp"\n',
    "net/detail/frame.hpp": "#pragma once\n",
    "hooks/commands.hpp": '#include "hooks/server/route.hpp"\n',
    "hooks/server/route.hpp": '#include "hooks/server/route_commands.hpp"\n',
    "hooks/server/route_commands.hpp": "#pragma once\n",
    "hooks/server.cpp": '#include "pty/session.hpp"\n#include <boost/beast.hpp>\n#include "vendor/x.h"\n'
                        '#include "net/socket.hpp"\n',
    "agy/cli.hpp": '#include "pty/session.hpp"\n',
    "review/inbox.cpp": '#include "hooks/commands.hpp"\n#include "agy/cli.hpp"\n',
    "app/run.cpp": '#include "hooks/server.cpp"\n#include "pty/session.hpp"\n#include "review/inbox.cpp"\n',
    "main.cpp": '#include "app/run.cpp"\n',
}


class IncludeCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = Path(self.dir.name)
        for name, text in FILES.items():
            path = self.root / "src" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        self.write_declarations(DECLARATIONS)

    def tearDown(self):
        self.dir.cleanup()

    def write_declarations(self, text):
        (self.root / "module_deps.txt").write_text(text)

    def add(self, name, text):
        path = self.root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def check(self):
        run = subprocess.run(
            [sys.executable, str(CHECKER), "--deps", str(self.root / "module_deps.txt"), "--src", str(self.root / "src")],
            capture_output=True, text=True)
        return run.returncode, run.stdout

    def test_clean_tree_passes(self):
        self.assertEqual(self.check(), (0, ""))

    def test_broken_rules_are_named(self):
        cases = [
            ("a module includes the roof", "pty/bad.cpp", '#include "core/json.hpp"\n#include "app/run.cpp"\n',
             "src/pty/bad.cpp:2: includes app/run.cpp, but pty does not declare app"),
            ("the floor includes a module", "ipc/bad.hpp", '#include "pty/session.hpp"\n',
             "src/ipc/bad.hpp:1: includes pty/session.hpp, but ipc does not declare pty"),
            ("core includes anything of ours", "core/bad.cpp", '#include "platform/platform.hpp"\n',
             "src/core/bad.cpp:1: includes platform/platform.hpp, but core does not declare platform"),
            ("a module includes the window layer", "hooks/gtk.cpp", '  #  include "platform/linux/gtk.hpp"\n',
             "src/hooks/gtk.cpp:1: includes platform/linux/gtk.hpp; only the window layer itself may"),
            ("an undeclared folder", "tunnel/t.cpp", '#include "core/json.hpp"\n',
             "src/tunnel/ is not declared in the module list"),
            ("a header another module does not list", "hooks/local.cpp", '#include "pty/local.hpp"\n',
             "src/hooks/local.cpp:1: includes pty/local.hpp, which is private to pty"),
            ("a detail header of another module", "hooks/frame.cpp", '#include "net/detail/frame.hpp"\n',
             "src/hooks/frame.cpp:1: includes net/detail/frame.hpp, which is private to net"),
            ("a subfolder includes its parent's commands file", "hooks/server/back.cpp",
             '#include "hooks/commands.hpp"\n',
             "src/hooks/server/back.cpp:1: includes hooks/commands.hpp, a commands file of a folder above it"),
            ("infrastructure includes a feature", "net/up.cpp", '#include "hooks/commands.hpp"\n',
             "src/net/up.cpp:1: includes hooks/commands.hpp, but net does not declare hooks"),
            ("the agent CLI includes one of its users", "agy/up.cpp", '#include "review/inbox.cpp"\n',
             "src/agy/up.cpp:1: includes review/inbox.cpp, but agy does not declare review"),
        ]
        for what, name, text, expected in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                self.add(name, text)
                code, out = self.check()
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out.splitlines())

    def test_declarations_are_checked(self):
        cases = [
            ("a cycle between modules", DECLARATIONS.replace("pty 3: ipc |", "pty 3: ipc hooks |"),
             "cycle: pty -> hooks -> pty"),
            ("a dependency on a higher layer", DECLARATIONS.replace("ipc 2: platform", "ipc 2: platform pty"),
             "ipc (layer 2) declares pty of the higher layer 3"),
            ("an unknown dependency", DECLARATIONS.replace("hooks 4a: pty net", "hooks 4a: pty net nowhere"),
             "hooks declares nowhere, which is not a folder of src/"),
            ("infrastructure declares a feature", DECLARATIONS.replace("net 3:", "net 3: hooks"),
             "net (layer 3) declares hooks of the higher layer 4"),
            ("a public header that is not there", DECLARATIONS.replace("| session.hpp", "| session.hpp gone.hpp"),
             "pty lists the public header gone.hpp, which is not in src/pty/"),
            ("a public header no other module includes", DECLARATIONS.replace("| session.hpp", "| session.hpp local.hpp"),
             "pty lists the public header local.hpp, which no other module includes"),
            ("a feature declares one of its own sub-layer", DECLARATIONS.replace("review 4b:", "review 4a:"),
             "review (layer 4a) declares hooks of its own sub-layer 4a"),
            ("a feature declares one of a higher sub-layer", DECLARATIONS.replace("hooks 4a: pty net", "hooks 4a: pty net review"),
             "hooks (layer 4a) declares review of the higher sub-layer 4b"),
            ("a module of a split layer without a sub-layer", DECLARATIONS.replace("review 4b:", "review 4:"),
             "review has no sub-layer of layer 4, which is split in sub-layers"),
            ("infrastructure declares the agent CLI's users", DECLARATIONS.replace("agy 3: pty", "agy 3: pty review"),
             "agy (layer 3) declares review of the higher layer 4"),
        ]
        for what, declarations, expected in cases:
            with self.subTest(what):
                self.write_declarations(declarations)
                code, out = self.check()
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out.splitlines())


if __name__ == "__main__":
    unittest.main()
