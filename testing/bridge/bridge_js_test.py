#!/usr/bin/env python3
"""bridge.js in Chromium against kavrimonde-test-bridge: calls resolve, failures reject with the
text and kind, events arrive in order through EventSource after ready(). Drives the browser over the
DevTools protocol with a minimal WebSocket client (no packages). Exits 77 (skipped) when Chromium
is not installed.

Usage: bridge_js_test.py PATH/TO/kavrimonde-test-bridge
"""

import base64
import json
import os
import queue
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

LIMIT = 60


class WebSocket:
    def __init__(self, url):
        m = re.match(r"ws://([^/:]+):(\d+)(/.*)", url)
        host, port, path = m.group(1), int(m.group(2)), m.group(3)
        self.sock = socket.create_connection((host, port), timeout=LIMIT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert b" 101 " in head.split(b"\r\n")[0], head

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        header = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                                  bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else
                                  bytes([0x80 | 127]) + struct.pack(">Q", n))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def recv(self):
        message = b""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._exact(8))[0]
            payload = self._exact(n)
            if b0 & 0x0F in (0x9, 0xA):  # ping/pong
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()


class Page:
    def __init__(self, ws_url):
        self.ws = WebSocket(ws_url)
        self.next_id = 0

    def evaluate(self, expression):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                                 "params": {"expression": expression, "awaitPromise": True,
                                            "returnByValue": True}}))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get("id") == self.next_id:
                result = reply["result"]
                if "exceptionDetails" in result:
                    raise AssertionError(f"{expression}: {result['exceptionDetails']}")
                return result["result"].get("value")


def main():
    bridge_path = sys.argv[1]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium is not installed: skipping")
        return 77
    bridge = subprocess.Popen([bridge_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    profile = tempfile.mkdtemp(prefix="kv-chromium-")
    browser = None
    failures = []

    def check(ok, what):
        print(("ok:   " if ok else "FAIL: ") + what)
        if not ok:
            failures.append(what)

    try:
        url = bridge.stdout.readline().strip().split("=", 1)[1]
        port_file = os.path.join(profile, "DevToolsActivePort")
        browser = subprocess.Popen([chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                                    "--disable-background-networking", "--remote-debugging-port=0",
                                    f"--user-data-dir={profile}", url],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   # Its singleton socket folder goes with the profile.
                                   env={**os.environ, "TMPDIR": profile})
        deadline = time.monotonic() + LIMIT
        port = None
        while port is None and time.monotonic() < deadline:
            try:
                with open(port_file) as f:
                    port = int(f.read().split()[0])
            except (OSError, IndexError, ValueError):  # not there, or not written yet
                time.sleep(0.1)
        page_ws = None
        while page_ws is None and time.monotonic() < deadline:
            targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
            page_ws = next((t["webSocketDebuggerUrl"] for t in targets
                            if t["type"] == "page" and t["url"].startswith(url.split("?")[0])), None)
            time.sleep(0.1)
        page = Page(page_ws)
        # The target may still show its first blank document.
        loaded = f"location.href.startsWith({json.dumps(url.split('?')[0])}) && document.readyState === 'complete'"
        while not page.evaluate(loaded) and time.monotonic() < deadline:
            time.sleep(0.1)

        got = page.evaluate("import('/bridge.js').then((b) => b.call('Greet', 'Ada'))")
        check(got == "Hello Ada, It's show time!", f"a call resolves with its result: {got!r}")
        got = page.evaluate("import('/bridge.js').then((b) => b.isNative())")
        check(got is False, "not native in a browser")
        got = page.evaluate("import('/bridge.js').then((b) => b.call('UninstallVersion', '..', '1')"
                            ".then(() => 'resolved', (e) => e))")
        check(isinstance(got, dict) and got.get("kind") == "invalid_argument" and ".." in got.get("text", ""),
              f"a failure rejects with its text and kind: {got!r}")
        got = page.evaluate("import('/bridge.js').then((b) => b.call('NoSuchOperation')"
                            ".then(() => 'resolved', (e) => e))")
        check(got == {"text": "unknown method NoSuchOperation", "kind": "not_found"},
              f"an unknown method is refused: {got!r}")

        # Events: a sign-in that waits for approval, then succeeds; the page's own listeners from
        # the placeholder or the real page do not matter here.
        page.evaluate("""import('/bridge.js').then(async (b) => {
            window.__seen = [];
            for (const name of ['steam-auth-pending', 'steam-logged-in', 'steam-login-failed'])
                b.on(name, (d) => window.__seen.push([name, d]));
            await b.ready();
            return true;
        })""")
        req = urllib.request.Request(url.split("?")[0] + "test/webapi", method="POST",
                                     data=json.dumps({"confirmation": "device", "pendingPolls": 1}).encode(),
                                     headers={"X-Kv-Token": url.split("token=")[1],
                                              "Content-Type": "application/json"})
        urllib.request.urlopen(req).read()
        page.evaluate("import('/bridge.js').then((b) => b.call('ConnectToSteam', 'gabe', 'hunter2', '', ''))")
        seen = []
        while time.monotonic() < deadline:
            seen = page.evaluate("window.__seen")
            if any(n in ("steam-logged-in", "steam-login-failed") for n, _ in seen):
                break
            time.sleep(0.1)
        names = [n for n, _ in seen]
        check(names == ["steam-auth-pending", "steam-logged-in"], f"events arrive in order: {seen!r}")
    finally:
        if browser:
            browser.terminate()
            browser.wait(timeout=LIMIT)
        bridge.stdin.close()
        code = bridge.wait(timeout=LIMIT)
        bridge.stdout.close()
        shutil.rmtree(profile, ignore_errors=True)
    check(code == 0, f"the bridge ended cleanly ({code})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
