#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target under tests/fuzz/<target>/seeds and the dictionaries
(<target>/<target>.dict); run it again after changing either here. Small inputs, each reaching one
path the target should keep exploring."""
import re
import json
import io
import os
import shutil
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, target, "seeds")
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def reset(target):
    shutil.rmtree(os.path.join(HERE, target, "seeds"), ignore_errors=True)


# ---- json: a flags byte (bit 0: positions), then the text ------------------------------------
def json_seeds():
    reset("json")
    docs = {
        "object": '{"a":1,"b":[true,false,null],"c":{"d":"e\\u00e9\\ud83d\\ude00"}}',
        "duplicates": '{"k":1,"k":{"k":[1,2]},"j":"x","k":"last"}',
        "numbers": '[0,-0,1e308,-1.5e-300,18446744073709551615,-9223372036854775808,18446744073709551616,1E400,0.1]',
        "deep": "[" * 130 + "]" * 130,
        "strings": '["\\"\\\\\\/\\b\\f\\n\\r\\t","\\ud800","中文",""]',
        "pretty": '{\n  "name": "x",\n  "items": [\n    1,\n    2\n  ]\n}\n',
        "record": '{"id":7,"name":"n","items":[1],"id":8}',
        "triple": '["a",2,{"c":3}]',
        "variant": '{"plan":null}',
        "bad": '{"a":1,}',
        "bom": "\ufeff{}",
    }
    for name, text in docs.items():
        put("json", name, b"\x01" + text.encode())
    put("json", "quiet", b"\x00" + docs["duplicates"].encode())


# ---- json_rpc: a byte (bit 0: a 512-byte line limit), then JSON-RPC lines --------------------
def json_rpc_seeds():
    reset("json_rpc")
    call = '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}'
    lines = [
        '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}',
        '{"jsonrpc":"2.0","method":"notifications/initialized"}',
        '{"jsonrpc":"2.0","id":2,"method":"tools/list"}',
        '{"id":3,"method":"ping"}',
    ]
    put("json_rpc", "handshake", "\x00" + "\n".join(lines) + "\n")
    tools = [
        ("search_symbols", '{"query":"Shape","kind":"class","limit":5}'),
        ("goto_definition", '{"name":"makeShape"}'),
        ("file_outline", '{"path":"src/shape"}'),
        ("find_references", '{"name":"makeShape","limit":2}'),
        ("module_graph", '{"path":"src/circle.ts"}'),
        ("module_graph", "{}"),
        ("search_text", '{"query":"round things"}'),
        ("index_status", "{}"),
        ("call_hierarchy", '{"name":"build"}'),
        ("type_hierarchy", '{"name":"Shape"}'),
        ("who_imports", '{"path":"src/shape.ts"}'),
        ("get_symbol_source", '{"name":"helper","path":"lib/util.py"}'),
        ("get_symbol_source", '{"name":"greet","path":"../../etc/passwd"}'),
        ("delivery_status", '{"taskId":"t-1"}'),
        ("nope", '{"x":1}'),
    ]
    for i, (name, args) in enumerate(tools):
        put("json_rpc", "tool-%02d-%s" % (i, name), "\x00" + call % (i, name, args) + "\n")
    put("json_rpc", "long-line", "\x01" + '{"id":1,"method":"ping","pad":"' + "x" * 600 + '"}\n{"id":2,"method":"ping"}\n')
    put("json_rpc", "junk", "\x00\n  \nnot json\n[1,2]\n{\"id\":null}\n\xff\n")


# ---- hook_http: a raw request; $PORT, $GEN and $AGY stand for the server's port, generation and agy folder
def hook_http_seeds():
    reset("hook_http")

    def post(path, body, headers=""):
        return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nContent-Type: application/json\r\n%s"
                "Content-Length: %d\r\n\r\n%s" % (path, headers, len(body.encode()), body))

    hook = "/quelt-hook?tab=t1&gen=$GEN"
    events = {
        "pre-tool": '{"hookEventName":"PreToolUse","conversationId":"c1","cwd":"/tmp","toolName":"Bash","toolInput":{"command":"ls"}}',
        "prompt": '{"hookEventName":"UserPromptSubmit","conversationId":"c1","prompt":"hi","workspacePaths":["/w"]}',
        "stop": '{"hookEventName":"Stop","conversationId":"c1","transcriptPath":"/etc/passwd"}',
        "notification": '{"hookEventName":"Notification","conversationId":"c1","message":"需要确认"}',
        "session-start": '{"hookEventName":"SessionStart","conversationId":"c2","model":"m"}',
    }
    for name, body in events.items():
        put("hook_http", "hook-" + name, post(hook, body))
    put("hook_http", "hook-not-json", post(hook, "{not json"))
    put("hook_http", "hook-stale-gen", post("/quelt-hook?tab=t1&gen=999999", events["prompt"]))
    status = ('{"session_id":"c1","model":{"display_name":"Gemini"},"account":{"email":"a@b.c","plan":"Pro"},'
              '"quota":{"tiers":[{"name":"gemini-weekly","utilization":12.5,"resetsAt":"2026-03-01T10:00:00Z"}]}}')
    put("hook_http", "statusline", post("/quelt-statusline?tab=t1&gen=$GEN", status))
    put("hook_http", "delivery", post("/quelt-delivery?tab=t1&gen=$GEN", '{"action":"status","taskId":"t"}',
                                      "X-QUELT-Hook-Token: tok\r\n"))
    put("hook_http", "pool", post("/quelt-mcp-pool", '{"projectRoot":"/p","rpc":{"id":1,"method":"ping"}}',
                                  "X-QUELT-Mcp-Token: tok\r\n"))
    put("hook_http", "design", post("/quelt-design", '{"selector":"#a"}', "X-QUELT-Picker-Token: tok\r\n"))
    put("hook_http", "design-preflight", "OPTIONS /quelt-design HTTP/1.1\r\nHost: localhost:$PORT\r\n\r\n")
    put("hook_http", "get-hook", "GET /quelt-hook HTTP/1.1\r\nHost: [::1]:$PORT\r\n\r\n")
    put("hook_http", "foreign-host", post(hook, events["prompt"]).replace("127.0.0.1:$PORT", "evil.example:$PORT"))
    put("hook_http", "chunked", "POST %s HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n{\"hoo\r\n0\r\n\r\n" % hook)
    put("hook_http", "expect-continue", post(hook, events["stop"], "Expect: 100-continue\r\n"))
    put("hook_http", "too-large", "POST %s HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nContent-Length: 99999999\r\n\r\n{}" % hook)
    put("hook_http", "unknown", "GET /elsewhere?x=1 HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\n\r\n")
    # A head that promises a large body and sends none; then a Stop naming a FIFO as its transcript
    # ($AGY: the agy data folder, where the target keeps that FIFO).
    put("hook_http", "design-head-only",
        "POST /quelt-design HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nContent-Length: 4194304\r\n\r\n")
    put("hook_http", "hook-stop-fifo",
        post(hook, '{"hookEventName":"Stop","conversationId":"c1",'
                   '"transcriptPath":"$AGY/antigravity-cli/brain/c1/fifo.jsonl"}'))


# ---- ignore: the rules, a "\n--\n" line, then one path a line ("/" at the end: a folder) -------
def ignore_seeds():
    reset("ignore")
    cases = {
        "basic": ("node_modules/\n*.log\n!keep.log\n/build\n# comment\n\\#hash\n",
                  "node_modules/\nsrc/node_modules/\na.log\nkeep.log\nbuild/\nsrc/build\n#hash\n"),
        "globs": ("**/gen/**\nsrc/**/*.o\na?c\n[a-c]x\n[!0-9]y\n[]]z\ntrailing\\ \n",
                  "gen/x\na/b/gen/c/d\nsrc/o.o\nsrc/a/b/c.o\nabc\nbx\n5y\nqy\n]z\ntrailing \n"),
        "anchored": ("doc/*.md\n/root.txt\nmid/dle/\n**/deep\n*\n!*/\n", "doc/a.md\ndoc/x/a.md\nroot.txt\nx/root.txt\nmid/dle/\nq/deep\n"),
        "stars": ("*a*a*a*a*a*b\n**/**/**/x\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\na/a/a/a/a/a/a/a/a/a/y\n"),
        "classes": ("[a-\n[\\]]\n[^/]\n[z-a]\n\\\n", "a\n]\nx\n/\n\\\n"),
    }
    for name, (rules, paths) in cases.items():
        put("ignore", name, rules + "\n--\n" + paths)


# ---- tags: a byte for the language (index into the table of tags.cpp), then the source --------
def tags_seeds():
    reset("tags")
    sources = [
        ("c", "#include <stdio.h>\nstruct point { int x; };\ntypedef int count;\nstatic int add(int a, int b) { return a + b; }\nint main(void) { return add(1, 2); }\n"),
        ("cpp", "namespace ns {\ntemplate <class T> class Base {};\nclass Shape : public Base<int> { public: virtual double area() const; };\n}\nint run() { ns::Shape s; return (int)s.area(); }\n"),
        ("cs", "using System.Text;\nnamespace App {\n  interface IShape { double Area(); }\n  class Circle : IShape { public double Area() => 1; public int R { get; set; } }\n}\n"),
        ("go", "package main\n\nimport \"fmt\"\n\ntype Shape interface { Area() float64 }\ntype Circle struct{ R float64 }\nfunc (c Circle) Area() float64 { return c.R }\nfunc main() { fmt.Println(Circle{1}.Area()) }\n"),
        ("java", "package a.b;\nimport java.util.List;\npublic class Circle extends Shape implements Comparable<Circle> {\n  public Circle() {}\n  int area() { return helper(); }\n}\ninterface Named extends Base {}\n"),
        ("js", "import x from './x.js';\nexport class A extends B { m() { return f(); } }\nconst g = () => 1;\nfunction f() { return g(); }\n"),
        ("php", "<?php\nnamespace App;\nuse Foo\\Bar;\nclass C extends P implements I { function m() { return f(); } }\nfunction f() {}\n"),
        ("py", "import os\nfrom .pkg import mod\n\nclass Child(Base):\n    def run(self):\n        return helper()\n\ndef helper():\n    return os.getcwd()\n"),
        ("rb", "require 'json'\nmodule M\n  class C < Base\n    def m; helper; end\n  end\nend\ndef helper; end\n"),
        ("rs", "use std::fmt;\nstruct P { x: i32 }\ntrait T { fn t(&self); }\nimpl T for P { fn t(&self) { helper(); } }\nfn helper() {}\nmacro_rules! m { () => {} }\n"),
        ("ts", "import { A } from './a';\nexport interface I extends J {}\nexport class C extends A implements I { m(): number { return f(); } }\ntype T = number;\nenum E { X }\nconst f = (): number => 1;\n"),
        ("tsx", "import React from 'react';\nexport function App(): JSX.Element { return <div onClick={() => go()}>{name}</div>; }\nclass W extends React.Component {}\n"),
    ]
    for i, (ext, text) in enumerate(sources):
        put("tags", "%02d-%s" % (i, ext), bytes([i]) + text.encode())
    put("tags", "12-c-broken", bytes([0]) + b"int f( { struct ; \xff\xfe \"unterminated\n#define X(a")


# ---- unzip: the archive's bytes --------------------------------------------------------------
def zip_with(entries):
    """entries: (name, data, unix mode or None); names go in as given."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            if mode is not None:
                info.external_attr = mode << 16
            z.writestr(info, data)
    return buf.getvalue()


def with_declared_size(archive, size):
    """The central directory's uncompressed size of the first entry replaced."""
    at = archive.find(b"PK\x01\x02")
    return archive[:at + 24] + struct.pack("<I", size) + archive[at + 28:]


def unzip_seeds():
    reset("unzip")
    put("unzip", "plain", zip_with([("a.txt", b"hello", None), ("dir/", b"", 0o40755), ("dir/b.txt", b"b" * 100, None)]))
    put("unzip", "dotdot", zip_with([("../escape.txt", b"x", None), ("dir/../../escape2.txt", b"y", None)]))
    put("unzip", "absolute", zip_with([("/tmp/quelt-fuzz-absolute.txt", b"x", None), ("\\\\server\\x", b"y", None)]))
    put("unzip", "through-link", zip_with([("link/keep.txt", b"overwritten", None), ("sub/deeplink/deep.txt", b"z", None),
                                           ("link/new.txt", b"new", None)]))
    put("unzip", "onto-link", zip_with([("link", b"replace the link", None), ("present.txt", b"over", None)]))
    put("unzip", "symlink-entry", zip_with([("evil", b"../outside", 0o120777), ("evil/x.txt", b"x", None)]))
    put("unzip", "backslashes", zip_with([("..\\..\\win.txt", b"x", None), ("a\\b\\c.txt", b"y", None)]))
    put("unzip", "ratio", zip_with([("zeros.bin", b"\0" * (200 << 10), None)]))
    put("unzip", "over-total", zip_with([("big.bin", b"\0" * ((1 << 20) + 10), None)]))
    put("unzip", "lying-size", with_declared_size(zip_with([("small.txt", b"s" * 5000, None)]), 10))
    put("unzip", "duplicates", zip_with([("same.txt", b"one", None), ("same.txt", b"two", None), ("same.txt/", b"", None)]))
    put("unzip", "file-then-folder", zip_with([("x", b"file", None), ("x/y.txt", b"under", None)]))
    put("unzip", "modes", zip_with([("locked/", b"", 0o40000), ("locked/f.txt", b"f", 0o100000)]))
    put("unzip", "empty-names", zip_with([("", b"e", None), ("/", b"", None), ("./", b"", None), ("./.", b"d", None)]))
    put("unzip", "empty-archive", b"PK\x05\x06" + b"\0" * 18)
    put("unzip", "truncated", zip_with([("a.txt", b"hello" * 100, None)])[:120])
    # Built by the target from pieces: a flags byte (bit 0: every entry a link), then name, data, ...
    def pieces(flags, *items):
        return bytes([flags]) + b"\n--\n".join(x.encode() for x in items)
    put("unzip", "built-names", pieces(0, "../up.txt", "x", "link/keep.txt", "over", "sub/deeplink/deep.txt", "y",
                                       "a/./b/../../../c", "z", "/abs.txt", "w", "ok/fine.txt", "fine"))
    put("unzip", "built-links", pieces(1, "evil", "../outside", "evil/through.txt", "t", "sub/l", "/etc"))
    put("unzip", "built-absolute", pieces(0, "$BASE/outside/abs.txt", "a", "$BASE/input.zip", "b",
                                          "$BASE/dest/../outside/inner/x", "c"))
    put("unzip", "built-folders", pieces(0, "d/", "", "d/e/", "", "d/e/f", "data", "d", "file over folder"))


# ---- records: a byte for the reader (see records.cpp), then the file's text ------------------
def records_seeds():
    reset("records")
    config_text = open(os.path.join(HERE, "..", "config", "full_config.json"), encoding="utf-8").read()
    put("records", "0-config-full", b"\x00" + config_text.encode())
    put("records", "0-config-empty", b"\x00{}")
    put("records", "1-settings", b"\x01" + b'{"theme":"dark","hookPort":23333,"notifyOnDone":true,"imagen":{"mode":"api"}}')
    request = ('{"goal":"修复登录","scope":["src/","README.md"],"commands":[["cargo","test"],["npm","run","lint"]],'
               '"autoCommit":false,"codingModel":null,"reviewModel":null,"codingFallbackModel":null,"reviewFallbackModel":null}')
    task = ('{"id":"t-1","projectPath":"/home/u/p","goal":"修复登录","stage":"queued","detail":"等待后台执行",'
            '"worktree":null,"commit":null,"verification":null,"review":null,"scheduled":false,"codingEngine":"agy",'
            '"reviewEngine":"agy","repairs":0}')
    record = ('{"task":' + task + ',"request":' + request + ',"source":"/home/u/p","base":"0123abcd","implemented":false,'
              '"repairs":0,"feedback":"","commit_tree":null}')
    full = ('{"group_id":"g-1","dag":{"dependencies":[0,2,18446744073709551615],"integration":true,"input":"tree-in",'
            '"output":"tree-out","verified":"proof"},' + record[1:])
    for name, text in (("record", record), ("record-group", full), ("task", task), ("request", request)):
        put("records", "2-delivery-" + name, b"\x02" + text.encode())
    preset = ('{"id":"e1","revision":"r","name":"n","workingDir":".","prompt":"p","model":"","skills":["s"],'
              '"mcp":[],"permission":"plan","output":"o"}')
    put("records", "3-experts", b"\x03" + ('{"/home/u/p":[' + preset + '],"/q":[]}').encode())
    put("records", "3-expert-preset", b"\x03" + preset.encode())
    for i, text in enumerate(('{"summary":"S","requestFeedback":true,"userFacing":false}', '["S",true,false]',
                              '{"summary":null}', '["S",true]')):
        put("records", "4-sidecar-%d" % i, b"\x04" + text.encode())
    quota = ('{"status":"ok","message":null,"tiers":[{"name":"gemini-weekly","utilization":10,"resetsAt":"2026-03-01T10:00:00Z"}],'
             '"extraUsage":{"isEnabled":false,"currency":null},"subscription":{"plan":"Pro","status":"active","tier":"a@b.c"},'
             '"updatedAtMs":5,"accountObservedAtMs":4}')
    put("records", "5-quota", b"\x05" + quota.encode())
    put("records", "6-skill-pieces", b"\x06" + "my-skill\n--\n做一件事\n--\n# 步骤\n\n1. 先看\n".encode())
    put("records", "6-skill-quoted", b"\x06" + b'quoted\n--\n"a: b" #c\n--\n')
    put("records", "7-engine-pins", b"\x07" + b'{"paths":{"codex":"/usr/local/bin/codex","claude":"/opt/claude"}}')
    put("records", "6-skill-md", b"\x06" + b"---\nname: x\ndescription: 'y'\n  indented: z\n---\n\nbody\n")


# ---- dictionaries ------------------------------------------------------------------------------
def entry(word):
    out = ""
    for b in word if isinstance(word, bytes) else word.encode():
        out += chr(b) if 0x20 <= b < 0x7f and chr(b) not in '"\\' else "\\x%02x" % b
    return '"' + out + '"'


def write_dict(target, words):
    with open(os.path.join(HERE, target, target + ".dict"), "w") as f:
        f.write("".join(entry(w) + "\n" for w in words))


RECORD_READERS = ["config/config.cpp", "config/settings.cpp", "config/imagen_settings.cpp",
                  "engineering/delivery/records.cpp", "agents/experts.cpp", "hooks/quota_cache.cpp", "artifacts/scan.cpp"]


# ---- mobile_msg: one phone text frame -----------------------------------------------------------
def mobile_msg_seeds():
    reset("mobile_msg")
    frames = {
        "hello": '{"type":"hello","token":"t0k","kind":"phone"}',
        "ping": '{"type":"ping"}',
        "list-dir": '{"type":"listDir","path":"/"}',
        "fs-create-off": '{"type":"fsCreate","path":"/tmp/x","isDir":true}',
        "fs-zip": '{"type":"fsZip","paths":["a","b"],"dest":"c.zip"}',
        "resize": '{"type":"resize","tabId":"t1","cols":120,"rows":40}',
        "queue-add": '{"type":"queueAdd","tabId":"t1","text":"go on","sendAt":1700000000000}',
        "queue-add-null": '{"type":"queueAdd","tabId":"t1","text":"x","sendAt":null}',
        "git-diff": '{"type":"gitDiff","tabId":"t9","reqId":"r1"}',
        "git-diff-project": '{"type":"gitDiff","projectPath":"/","reqId":"r2"}',
        "tunnel-add": '{"type":"tunnelAdd","subdomain":"app","localPort":3000}',
        "remote-input": '{"type":"remoteInput","kind":"move","x":0.5,"y":1e-3}',
        "remote-ack": '["remoteAck",30,7]',
        "new": '["new","/tmp/p","m","high","plan","default","--x"]',
        "answer": '{"type":"answer","tabId":"t1","choice":"1"}',
        "image": '{"type":"image","tabId":"t1","name":"a.png","data":"iVBORw0KGgo="}',
        "history": '{"type":"history","projectPath":"/p","sessionId":"s-1","reqId":"h"}',
        "duplicate-key": '{"type":"ping","type":"ping"}',
        "too-big-u16": '{"type":"resize","tabId":"t","cols":65536,"rows":1}',
        "relay-peer": '{"type":"peer-online"}',
    }
    for name, text in frames.items():
        put("mobile_msg", name, text)


# ---- websocket: a flags byte (bit 0 client role, 1 send, 2 ping, 3 close), then the peer's bytes --
def ws_frame(opcode, payload, fin=True, mask=b"\x37\xfa\x21\x3d", rsv=0):
    if isinstance(payload, str):
        payload = payload.encode()
    first = (0x80 if fin else 0) | rsv | opcode
    n = len(payload)
    masked = mask is not None
    if n < 126:
        head = struct.pack("!BB", first, (0x80 if masked else 0) | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, (0x80 if masked else 0) | 126, n)
    else:
        head = struct.pack("!BBQ", first, (0x80 if masked else 0) | 127, n)
    if not masked:
        return head + payload
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def websocket_seeds():
    reset("websocket")
    upgrade = ("GET /ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
    answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Accept: $ACCEPT\r\n\r\n")
    close = ws_frame(8, struct.pack("!H", 1000) + b"bye")
    put("websocket", "server-text-close", b"\x00" + upgrade + ws_frame(1, "hello") + close)
    put("websocket", "server-fragments", b"\x02" + upgrade + ws_frame(1, "he", fin=False) + ws_frame(9, "p") +
        ws_frame(0, "llo", fin=False) + ws_frame(0, "!") + ws_frame(2, b"\x00\xff") + close)
    put("websocket", "server-bad-utf8", b"\x00" + upgrade + ws_frame(1, b"\xc3\x28"))
    put("websocket", "server-too-big", b"\x00" + upgrade + ws_frame(2, b"x" * 5000))
    put("websocket", "server-no-upgrade", b"\x00" + b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    put("websocket", "server-refused", b"\x00" + upgrade.replace(b"/ws?x=1", b"/refuse"))
    put("websocket", "server-unmasked", b"\x08" + upgrade + ws_frame(1, "x", mask=None) + close)
    put("websocket", "server-close-codes", b"\x04" + upgrade + ws_frame(10, "") + ws_frame(8, struct.pack("!H", 4000)))
    put("websocket", "client-text", b"\x01" + answer + ws_frame(1, "hi", mask=None) +
        ws_frame(8, struct.pack("!H", 1001), mask=None))
    put("websocket", "client-fragments", b"\x03" + answer + ws_frame(2, b"ab", fin=False, mask=None) +
        ws_frame(9, "", mask=None) + ws_frame(0, b"cd", mask=None) + ws_frame(8, b"", mask=None))
    put("websocket", "client-declined", b"\x01" + b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    put("websocket", "client-masked", b"\x01" + answer + ws_frame(1, "x"))


# ---- tunnel: a byte picks the part -------------------------------------------------------------
def tframe(kind, sid, payload=b""):
    if isinstance(payload, str):
        payload = payload.encode()
    return struct.pack("!BI", kind, sid) + payload


def tunnel_seeds():
    reset("tunnel")
    sep = b"\n--\n"
    req = '{"sub":"app","method":"POST","url":"/api?q=1","headers":{"content-type":"application/json","x-a":["1","2"]}}'
    put("tunnel", "link-request", b"\x00" + sep.join([
        tframe(0x01, 1, req), tframe(0x02, 1, "body"), tframe(0x30, 1), tframe(0x31, 1), tframe(0x03, 1),
        tframe(0x01, 2, '{"sub":"none"}'), tframe(0x04, 1)]))
    put("tunnel", "link-websocket", b"\x00" + sep.join([
        tframe(0x20, 5, '{"sub":"app","url":"/ws","headers":{"origin":"https://x.example"}}'), tframe(0x22, 5, "x" * 80),
        tframe(0x23, 5), b"\x01\x00", b'{"type":"tunnel-registered","active":["app"]}']))
    put("tunnel", "head-plain", b"\x01" + b'{"method":"GET","url":"/","headers":{"host":"evil","accept":"*/*"}}')
    put("tunnel", "head-smuggle", b"\x01" + b'{"url":"/","headers":{"content-length":["1","2"],"transfer-encoding":"chunked"}}')
    put("tunnel", "head-crlf", b"\x01" + b'{"url":"/a","headers":{"x":"a\\r\\nHost: b"}}')
    put("tunnel", "resp-length", b"\x02\x83" + b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\nX-A: 2\r\n\r\nhelloextra")
    put("tunnel", "resp-chunked", b"\x02\x82" + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5;ext=1\r\nhello\r\n3\r\n abc\r\n0\r\n\r\n")
    put("tunnel", "resp-bad-chunk", b"\x02\x81" + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"zz\r\n5\r\nhello\r\n0\r\n\r\n")
    put("tunnel", "resp-until-close", b"\x02\x84" + b"HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nnot here")
    put("tunnel", "resp-no-head", b"\x02\x80" + b"HTTP/1.1 200")
    put("tunnel", "frame", b"\x03\x11" + b"payload")


# ---- relay_text: a byte (bit 0: an older generation's session), then texts -----------------------
def relay_text_seeds():
    reset("relay_text")
    sep = "\n--\n"
    put("relay_text", "registered", "\x00" + sep.join([
        '{"type":"registered"}', '{"type":"tunnel-registered","active":["a","b"],"conflicts":["c",1]}',
        '{"type":"peer-online"}', '{"type":"peer-offline"}']))
    put("relay_text", "stale", "\x01" + '{"type":"tunnel-registered","active":["a"]}')
    put("relay_text", "error", "\x00" + sep.join(['{"type":"tunnel-registered","active":[]}',
                                                  '{"type":"error","message":"bad token"}', '{"type":"x"}']))
    put("relay_text", "odd", "\x00" + sep.join(['{"type":1}', '[]', '{"type":"tunnel-registered","active":"a"}',
                                                '{"type":"tunnel-registered","type":"error"}']))


# ---- schedule: a byte picks the part ------------------------------------------------------------
def schedule_seeds():
    reset("schedule")
    sep = "\n--\n"
    put("schedule", "cron-field", b"\x00\x00\x3b" + b"*/15,7-9,+30")
    put("schedule", "cron-field-bad", b"\x00\x01\x0c" + b"5-1/0")
    put("schedule", "zone", b"\x01" + b"Asia/Shanghai")
    put("schedule", "zone-link", b"\x01" + b"US/Eastern")
    now = struct.pack("!Q", 123456789)
    put("schedule", "daily", b"\x02" + now + b"\xff" + ("daily" + sep + "Europe/Berlin" + sep + "02:30").encode())
    put("schedule", "weekly", b"\x02" + now + b"\x07" + ("weekly" + sep + "America/New_York" + sep + "23:59").encode())
    put("schedule", "once", b"\x02" + now + b"\xff" + ("once" + sep + "UTC" + sep + "2027-03-28T02:30").encode())
    put("schedule", "cron", b"\x02" + now + b"\xff" + ("cron" + sep + "Australia/Lord_Howe" + sep + "30 2 29 2 *").encode())
    put("schedule", "cron-dow", b"\x02" + now + b"\xff" + ("cron" + sep + "Asia/Kolkata" + sep + "*/7 */5 1-31/3 * 0,6").encode())
    put("schedule", "far", b"\x02" + b"\xff" * 8 + b"\xff" + ("daily" + sep + "UTC" + sep + "00:00").encode())
    put("schedule", "task", b"\x03" + b'{"id":"s1","version":3,"name":"n","projectPath":"/p","workDir":"/p","kind":"todo",'
        b'"expertId":null,"request":null,"schedule":{"kind":"cron","timezone":"UTC","value":"0 9 * * 1-5","weekday":null},'
        b'"paused":false,"nextAt":1700000000000,"retryOnFailure":true,"graceMinutes":5}')


# ---- accounts: a byte picks the file -------------------------------------------------------------
def accounts_seeds():
    reset("accounts")
    digest = "a" * 64
    put("accounts", "journal", "\x00" + '{"version":1,"phase":"prepared","f0_sha256":"%s","target_sha256":"%s","updated_at_unix":1}' % (digest, "b" * 64))
    put("accounts", "journal-array", "\x00" + '[1,"swapped",null,"%s",17]' % digest)
    put("accounts", "journal-no-f0", "\x00" + '{"target_sha256":"%s","phase":"prepared","updated_at_unix":1,"version":1,"extra":0}' % digest)
    rec = ('"id":"i","mode":"handoff","stage":"switching","targetAccount":"b@x","sourceAccount":"a@x","detail":"d",'
           '"createdAtMs":1,"updatedAtMs":2,"loginTabId":"t2","pausedTabIds":["t1"]')
    put("accounts", "switch-record", "\x01" + '{"schemaVersion":2,"record":{%s},"recoveries":{}}' % rec)
    put("accounts", "switch-recovery", "\x01" + '{"schemaVersion":2,"record":null,"recoveries":{"t1":{"id":"id-2",'
        '"source":{"tabId":"t1","projectPath":"/p","sessionId":"s","queuedItems":[{"text":"go","sendAt":5}],'
        '"inFlightItems":[],"queuePaused":true},"email":"b@x","pauseReason":"switching"}}}')
    put("accounts", "switch-old", "\x01" + '{"schemaVersion":1}')
    put("accounts", "vault-index", "\x02" + '{"schemaVersion":1,"entries":[{"email":"a@x.io","savedAtMs":5,'
        '"fingerprintShort":"0123abcd","note":"work","tags":["x"],"lastQuota":{"sampledAtMs":9,"status":"ok","plan":"pro",'
        '"tiers":[{"name":"daily","utilization":0.25}]}},{"email":"A@X.io","savedAtMs":6,"fingerprintShort":"ffffffff"}]}')
    put("accounts", "vault-empty", "\x02" + "  \n")
    put("accounts", "vault-v0", "\x02" + '{"schemaVersion":0}')


# ---- imagen_stores: a byte (even: tasks.json, odd: conversations.json), then the file -----------
def imagen_stores_seeds():
    reset("imagen_stores")
    task = ('{"id":"a","prompt":"p","model":"m","size":"auto","quality":"auto","n":2,"status":"done","source":"mcp",'
            '"createdAt":7,"finishedAt":9,"images":[{"path":"/i.png","mime":"image/png","width":1024,"height":1024,'
            '"bytes":10,"revisedPrompt":"r","deleted":false}],"refImages":[{"name":"r.png","path":"/r.png","mime":"image/png"}],'
            '"ownerId":"c1","resolvedSize":"1024x1024","sizeAdjusted":true}')
    put("imagen_stores", "tasks", "\x00[" + task + "]")
    put("imagen_stores", "tasks-failed", "\x00" + '[{"id":"b","prompt":"q","model":"m","size":"16:9","quality":"high","n":1,'
        '"status":"failed","source":"ui","createdAt":1,"error":"boom","resultUrls":["https://x/a.png"]}]')
    put("imagen_stores", "tasks-bad", "\x00" + '{"not":"a list"}')
    conv = ('{"id":"c1","title":"t","createdAt":1,"updatedAt":2,"ownerId":"","messages":[{"id":"m1","role":"user",'
            '"prompt":"p","stylePresetId":"","refImages":[],"params":{"model":"m","size":"1:1","n":1,"styleName":""},'
            '"taskId":"a","createdAt":1}]}')
    put("imagen_stores", "conversations", "\x01[" + conv + "]")
    put("imagen_stores", "conversations-null-owner", "\x01" + '[{"id":"c2","ownerId":null,"messages":[]}]')
    put("imagen_stores", "conversations-bad", "\x01" + '[{"id":1}]')


# ---- imagen_mcp: a byte (bit 0: a 256-byte line limit), then JSON-RPC lines --------------------
def imagen_mcp_seeds():
    reset("imagen_mcp")
    lines = [
        '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}',
        '{"jsonrpc":"2.0","method":"notifications/initialized"}',
        '{"jsonrpc":"2.0","id":"two","method":"tools/list"}',
        '{"jsonrpc":"2.0","id":3,"method":"ping"}',
    ]
    put("imagen_mcp", "handshake", "\x00" + "\n".join(lines) + "\n")
    call = '{"jsonrpc":"2.0","id":%s,"method":"tools/call","params":{"name":"%s","arguments":%s}}'
    put("imagen_mcp", "calls", "\x00" + "\n".join([
        call % ("4", "generate_image", '{"prompt":"a cat","size":"16:9","n":9,"refImages":[" /r.png ",1]}'),
        call % ('{"k":[1]}', "get_image_result", '{"taskId":"t1","waitSeconds":500,"inline":false}'),
        call % ("null", "list_image_tasks", '{"limit":99}'),
        call % ("7", "cancel_image_task", '{}'),
        call % ("8", "nope", '{}'),
    ]) + "\n")
    put("imagen_mcp", "broken", "\x01" + '{"id":1,"method":\n' + '{"id":2,"method":"ping","pad":"' + "x" * 300 + '"}\n' +
        '{"jsonrpc":"2.0","id":3,"method":"shutdown"}\n')
    # Line framing and shapes that are not one request: CRLF, a blank line, a batch, a bare value,
    # a response, params as an array, ids of odd kinds, a last line without its break.
    put("imagen_mcp", "framing", "\x00" + "\r\n".join([
        '{"jsonrpc":"2.0","id":1.5,"method":"ping"}',
        '',
        '[{"jsonrpc":"2.0","id":2,"method":"ping"}]',
        '42',
        '{"jsonrpc":"2.0","id":3,"result":{}}',
        '{"jsonrpc":"2.0","id":-1e400,"method":"tools/call","params":["generate_image",{}]}',
        '{"jsonrpc":"1.0","id":true,"method":"tools/list"}',
        '{"jsonrpc":"2.0","id":"\\u0000","method":"tools/call","params":{"name":"list_image_tasks"}}',
    ]))


# ---- sketch: a byte picks the output ------------------------------------------------------------
def sketch_seeds():
    reset("sketch")
    put("sketch", "inspect", "\x00" + json.dumps({
        "fileName": "home.sketch", "version": "146", "appVersion": "99.1",
        "artboards": [{"index": 0, "name": "Cover", "page": "P", "width": 375, "height": 2000, "layerCount": 3},
                      {"index": 1, "name": "a", "width": 960, "height": 3000, "layerCount": 0},
                      {"index": 2, "name": "Button / hover", "width": 1440, "height": 900.5, "layerCount": 2}],
        "imageCount": 2, "maskedCount": 1, "rotatedCount": 0, "invisibleCount": 4, "classes": {"text": 3},
        "unknownClasses": {"odd": 1}, "fonts": {"PingFang": 2}, "colors": [{"color": "#fff", "count": 2}],
        "fontSizes": [{"size": 14, "count": 3}], "warnings": ["w1"]}))
    put("sketch", "inspect-wrong-types", "\x00" + '{"version":146,"artboards":[{"index":"3","name":5,"page":null,'
        '"width":"wide","layerCount":-1},"x"],"imageCount":2.5,"classes":{"odd":"x"},"colors":[3],"warnings":[2,null]}')
    put("sketch", "shoot-report", "\x01" + "shot p01\n!! 资源加载失败 (2)\r\n  a 404\r\n\r\n  b 500\r\n!! 页面 JS 异常\n"
        " p01: boom\n!! 截图失败\n p09: gone\nFAIL x\n lost\ndone: 3\n")
    put("sketch", "shoot-report-bytes", b"\x01!! \xe6\x88\xaa\n \xff\xfe\n")
    put("sketch", "shoot-request", "\x02" + '{"htmlDir":"/h","pages":[" a.html ","b.html.html",".html",""],"outDir":"/o",'
        '"width":5000,"height":null,"projectPath":"/p"}')
    put("sketch", "shoot-request-bad", "\x02" + '{"htmlDir":"/h","pages":"a","outDir":"/o"}')


def dicts():
    write_dict("json", ["{", "}", "[", "]", ":", ",", '"', "\\u", "\\ud800", "\\udc00", "true", "false", "null", "-0",
                        "1e", "E-", ".5", "18446744073709551616", "-9223372036854775809", '\\"', "\\\\", "\ufeff"])
    keys = set()
    for rel in RECORD_READERS:
        text = open(os.path.join(HERE, "..", "..", "src", rel), encoding="utf-8").read()
        for m in re.finditer(r"(?:each|require|read_record_or_sequence|read_variant)\(([^;]*?)\)", text, re.S):
            keys.update(re.findall(r'"([A-Za-z_][A-Za-z0-9_-]*)"', m.group(1)))
    write_dict("records", ['"%s":' % k for k in sorted(keys)] +
               ["null", "true", "false", "[]", "{}", "---\n", "name: ", "description: ", "\n--\n"])
    write_dict("hook_http", [
        "POST ", "GET ", "OPTIONS ", " HTTP/1.1\r\n", "\r\n\r\n", "Host: 127.0.0.1:$PORT\r\n", "Host: localhost:$PORT\r\n",
        "Content-Length: ", "Transfer-Encoding: chunked\r\n", "Expect: 100-continue\r\n", "Connection: keep-alive\r\n",
        "X-QUELT-Hook-Token: ", "X-QUELT-Mcp-Token: ", "X-QUELT-Picker-Token: ", "/quelt-hook?tab=t1&gen=$GEN",
        "$AGY/antigravity-cli/brain/c1/fifo.jsonl",
        "/quelt-statusline?tab=t1&gen=$GEN", "/quelt-delivery", "/quelt-mcp-pool", "/quelt-design", "/quelt-design-off",
        "&gen=", "?tab=", '"hookEventName":', '"conversationId":', '"transcriptPath":', '"workspacePaths":', '"cwd":',
        "PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop", "Notification", "SessionStart", "SessionEnd",
        '"session_id":', '"model":', '"quota":', '"tiers":', '"utilization":', '"account":', '"email":', '"plan":',
        '"action":'])
    write_dict("json_rpc", [
        '"jsonrpc":"2.0"', '"id":', '"method":', '"params":', '"name":', '"arguments":', "initialize", "tools/list",
        "tools/call", "ping", "shutdown", "notifications/initialized", '"protocolVersion":', '"query":', '"kind":',
        '"limit":', '"path":', "search_symbols", "goto_definition", "file_outline", "find_references", "module_graph",
        "search_text", "index_status", "call_hierarchy", "type_hierarchy", "who_imports", "get_symbol_source",
        "engineering_history", "delivery_propose", "delivery_status", "delivery_cancel", "Shape", "makeShape", "src/",
        "../"])
    write_dict("ignore", ["**/", "/**", "/**/", "*", "?", "[!", "[^", "[a-z]", "]", "\\", "!", "/", "#", "\n--\n", "\n"])
    write_dict("unzip", ["PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "PK\x06\x06", "PK\x06\x07", "../", "..\\", "/", "\\",
                         b"\x00\x00\x00\x00", b"\xff\xff\xff\xff"])
    write_dict("tags", ["class ", "struct ", "interface ", "enum ", "def ", "fn ", "func ", "function ", "impl ",
                        "trait ", "module ", "namespace ", "import ", "from ", "use ", "extends ", "implements ",
                        "package ", "template <", "<?php", "=>", "::", "{", "}", "(", ")", ";", "\n", '"', "`", "/*",
                        "*/", "//", "#"])

    write_dict("mobile_msg", ['"type":', '"tabId":', '"path":', '"reqId":', '"projectPath":', "null", "true", "[[1,2]]",
                              "hello", "listDir", "fsCreate", "gitDiff", "queueAdd", "resize", "tunnelAdd", "remoteInput",
                              "remoteAck", "image", "history", "attach", "serialize", "answer", "new", "resume", "ping"])
    write_dict("websocket", ["\r\n", "\r\n\r\n", "Upgrade: websocket\r\n", "Connection: Upgrade\r\n",
                             "Sec-WebSocket-Version: 13\r\n", "Sec-WebSocket-Accept: $ACCEPT\r\n",
                             "Sec-WebSocket-Extensions: permessage-deflate\r\n", "HTTP/1.1 101 Switching Protocols\r\n",
                             b"\x81\x80", b"\x88\x82", b"\x89\x00", b"\x8a\x00", b"\x01\x80", b"\x80\x80", b"\x7e", b"\x7f"])
    write_dict("tunnel", ["\n--\n", b"\x01\x00\x00\x00\x01", b"\x02\x00\x00\x00\x01", b"\x03\x00\x00\x00\x01",
                          b"\x20\x00\x00\x00\x01", '"sub":"app"', '"headers":', '"method":', '"url":', "\r\n",
                          "\r\n\r\n", "Content-Length: ", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK\r\n",
                          "0\r\n\r\n", "ffffffffffffffff\r\n", ";"])
    write_dict("relay_text", ["\n--\n", '"type":', "tunnel-registered", "registered", "error", "peer-online",
                              "peer-offline", '"active":', '"conflicts":'])
    write_dict("schedule", ["\n--\n", "once", "daily", "weekly", "cron", "UTC", "Europe/London", "America/Sao_Paulo",
                            "Pacific/Chatham", "Asia/Tehran", "*", "*/", ",", "-", "+", "29 2", "31", "59", "23", "T", ":"])
    write_dict("accounts", ['"schemaVersion":', '"record":', '"recoveries":', '"stage":', '"mode":', "handoff",
                            "login_only", "switching", "paused", "completed", '"entries":', '"email":', '"lastQuota":',
                            '"phase":', "prepared", "swapped", '"f0_sha256":', '"target_sha256":', "null"])
    write_dict("imagen_stores", ['"id":', '"status":', '"images":', '"refImages":', '"messages":', '"params":', '"ownerId":',
                                 "queued", "running", "done", "failed", "canceled", "null"])
    write_dict("imagen_mcp", ['"jsonrpc":"2.0"', '"id":', '"method":', '"params":', '"name":', '"arguments":', "initialize",
                              "tools/list", "tools/call", "ping", "shutdown", "generate_image", "get_image_result",
                              "list_image_tasks", "cancel_image_task"])
    write_dict("sketch", ['"artboards":', '"name":', '"layerCount":', '"width":', '"height":', '"pages":', "!! 资源加载失败",
                          "!! 页面 JS 异常", "!! 截图失败", "done:", "shot ", "FAIL ", ".html", "封面", "规范", "组件"])

if __name__ == "__main__":
    json_seeds()
    json_rpc_seeds()
    hook_http_seeds()
    ignore_seeds()
    tags_seeds()
    unzip_seeds()
    records_seeds()
    mobile_msg_seeds()
    websocket_seeds()
    tunnel_seeds()
    relay_text_seeds()
    schedule_seeds()
    accounts_seeds()
    imagen_stores_seeds()
    imagen_mcp_seeds()
    sketch_seeds()
    dicts()
