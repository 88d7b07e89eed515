#!/usr/bin/env python3
"""The desktop mode of the real executable, under Xvfb: quelt loads libquelt-app.so, which loads
libquelt-shell.so, opens the window and runs the setup step, whose hook server then answers on the
port that config.json names. Usage: desktop_start.py <quelt>"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

LIMIT_SECONDS = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers_http(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 ")
    except OSError:
        return False


def main():
    quelt = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="quelt-desktop-start-") as home:
        env = {"HOME": home, "PATH": "/usr/bin:/bin"}
        folders = {"XDG_DATA_HOME": "data", "XDG_CONFIG_HOME": "config", "XDG_CACHE_HOME": "cache",
                   "XDG_RUNTIME_DIR": "runtime"}
        for variable, name in folders.items():
            env[variable] = os.path.join(home, name)
            os.makedirs(env[variable], mode=0o700)
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "GTK_USE_PORTAL", "NO_AT_BRIDGE"):
            if name in os.environ:
                env[name] = os.environ[name]
        # Never the default hook port: a real application may hold it.
        port = free_port()
        os.makedirs(os.path.join(home, "data", "quelt"))
        settings = {"theme": "system", "closeToTray": True, "notifyOnAttention": True, "notifyOnDone": True,
                    "hookPort": port}
        with open(os.path.join(home, "data", "quelt", "config.json"), "w") as f:
            json.dump({"settings": settings}, f)

        app = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", quelt], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + LIMIT_SECONDS
            while time.monotonic() < deadline:
                if answers_http(port):
                    print("desktop mode started: the hook server answers on", port)
                    return 0
                if app.poll() is not None:
                    break
                time.sleep(0.2)
        finally:
            if app.poll() is None:
                os.killpg(app.pid, signal.SIGTERM)
            try:
                out, _ = app.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(app.pid, signal.SIGKILL)
                out, _ = app.communicate()
        sys.stdout.write(out.decode(errors="replace"))
        print("desktop mode did not start (status %s)" % app.returncode)
        return 1


if __name__ == "__main__":
    sys.exit(main())
