#!/usr/bin/env python3
"""Runs the command line (kavrimonde-test-cli: the program's commands with every peer a loopback fake
of a running kavrimonde-test-bridge) as a person and a script would: prompts and the progress bar on
a pseudo-terminal, the plain form through pipes, Ctrl-C, exit codes and --json. The real program is
run too, for the one-program-per-data-folder refusal (it needs no peer for that).

Usage: cli_test.py PATH/TO/kavrimonde-test-cli PATH/TO/kavrimonde-test-bridge PATH/TO/kavrimonde
"""

import fcntl
import http.client
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import urllib.parse

CLI = BRIDGE = PROGRAM = None
SCALE = float(os.environ.get("KV_TEST_TIME_SCALE", "1") or 1)
LIMIT = 60 * SCALE  # seconds; generous for a loaded machine

LARGE = ("585423", "4242585423000000003")  # one 4 MiB file of 64 chunks, served slowly
LARGE_FILE = os.path.join("Trailmakers_Data", "sharedassets0.assets")


def large_file_bytes():
    out = bytearray()
    for chunk in range(64):
        part = bytearray([ord("a") + chunk % 26]) * 65536
        part[0:16] = f"chunk {chunk:10d}".encode()
        out += part
    return bytes(out)


class Bridge:
    """The fakes: a test bridge, whose test routes script Steam and whose state names its peers."""

    def __init__(self, tmp):
        self.log = open(os.path.join(tmp, "bridge.log"), "w")
        self.proc = subprocess.Popen([BRIDGE, "--content-delay-ms", "250"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("KV_BRIDGE_URL="):
            raise AssertionError(f"unexpected first line {line!r}")
        parsed = urllib.parse.urlparse(line.strip().split("=", 1)[1])
        self.port = parsed.port
        self.token = urllib.parse.parse_qs(parsed.query)["token"][0]
        self.state = self.request("GET", "/test/state")

    def request(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=LIMIT)
        conn.request(method, path, body=None if body is None else json.dumps(body),
                     headers={"Content-Type": "application/json", "X-Kv-Token": self.token})
        res = conn.getresponse()
        text = res.read()
        conn.close()
        if res.status != 200:
            raise AssertionError(f"{method} {path}: {res.status} {text!r}")
        return json.loads(text) if text else None

    def call(self, method, *args):
        return self.request("POST", "/bridge/call", {"method": method, "args": list(args)})["result"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=LIMIT)
        self.proc.stdout.close()
        self.log.close()


class Terminal:
    """A command on a pseudo-terminal of its own (its controlling terminal: Ctrl-C reaches it)."""

    def __init__(self, argv, env):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, b"\x28\x00\x78\x00\x00\x00\x00\x00")  # 40 x 120
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.master = master
        self.screen = ""

    def read(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if not ready:
            return False
        try:
            data = os.read(self.master, 65536)
        except OSError:  # the other side closed
            return False
        self.screen += data.decode("utf-8", "replace")
        return bool(data)

    def expect(self, pattern, limit=LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            m = re.search(pattern, self.screen)
            if m:
                return m
            if not self.read(0.2) and self.proc.poll() is not None:
                self.read(0.2)
                break
        m = re.search(pattern, self.screen)
        if not m:
            raise AssertionError(f"no {pattern!r} on the terminal; it shows:\n{self.screen}")
        return m

    def type(self, text):
        os.write(self.master, text.encode())

    def wait(self):
        deadline = time.monotonic() + LIMIT
        while self.proc.poll() is None and time.monotonic() < deadline:
            self.read(0.2)
        while self.read(0.1):
            pass
        code = self.proc.wait(timeout=LIMIT)
        os.close(self.master)
        return code


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kv-cli-test-")
        cls.bridge = Bridge(cls.tmp)
        cls.peers = os.path.join(cls.tmp, "peers.json")
        with open(cls.peers, "w") as f:
            json.dump(cls.bridge.state["peers"], f)

    @classmethod
    def tearDownClass(cls):
        cls.bridge.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        # Each test its own data folder, as the program would find it below $XDG_CONFIG_HOME.
        self.config = tempfile.mkdtemp(prefix="config-", dir=self.tmp)
        self.data = os.path.join(self.config, "Kavrimonde")
        self.bridge.request("POST", "/test/webapi", {"confirmation": "none"})

    def env(self):
        env = dict(os.environ)
        env["HOME"] = self.bridge.state["homeDir"]
        env["XDG_CONFIG_HOME"] = self.config
        env.pop("NO_COLOR", None)
        return env

    def argv(self, *args):
        return [CLI, "--peers", self.peers, "--data-dir", self.data, "--steam-dir", self.bridge.state["steamDir"],
                *args]

    def run_cli(self, *args, stdin=""):
        p = subprocess.run(self.argv(*args), input=stdin, capture_output=True, text=True, env=self.env(),
                           timeout=LIMIT)
        return p.returncode, p.stdout, p.stderr

    def terminal(self, *args):
        return Terminal(self.argv(*args), self.env())

    def sign_in(self):
        code, out, err = self.run_cli("login", "gabe", stdin="hunter2\n")
        self.assertEqual(code, 0, err)

    def json_of(self, *args):
        code, out, err = self.run_cli(*args, "--json")
        self.assertEqual(code, 0, err)
        return json.loads(out)

    # ---- sign-in ----

    def test_password_and_guard_code_on_a_terminal(self):
        # (Steam Guard offered, what the terminal asks, the code's type as Steam gets it)
        cases = [("email", r"Steam Guard code \(sent to your e-mail\): ", "2"),
                 ("device", r"Or type the code the app shows and press Enter\.", "3")]
        for confirmation, asked, code_type in cases:
            with self.subTest(confirmation=confirmation):
                self.setUp()
                self.bridge.request("POST", "/test/webapi", {"confirmation": confirmation, "tokensOnlyAfterCode": True})
                t = self.terminal("login")
                t.expect(r"Steam account: ")
                t.type("gabe\r")
                t.expect(r"Password: ")
                t.type("hunter2\r")
                t.expect(asked)
                t.type("K7QX2\r")
                t.expect(r"Signed in as gabe\.")
                self.assertEqual(t.wait(), 0, t.screen)
                self.assertNotIn("hunter2", t.screen, "the password was echoed")
                codes = self.bridge.request("GET", "/test/webapi")["codes"]
                self.assertEqual(codes[-1], {"code": "K7QX2", "codeType": code_type})
                # Later commands use the saved sign-in.
                self.assertEqual(self.json_of("status")["username"], "gabe")

    def test_wrong_password_fails_with_steams_reason(self):
        self.bridge.request("POST", "/test/webapi", {"refusePassword": True})
        code, out, err = self.run_cli("login", "gabe", stdin="not-it\n")
        self.assertEqual(code, 1, err)
        self.assertEqual(out, "")
        self.assertIn("InvalidPassword", err)
        code, out, err = self.run_cli("login", "gabe", "--json", stdin="not-it\n")
        self.assertEqual(code, 1, err)
        self.assertIn("InvalidPassword", json.loads(out)["error"]["text"])
        self.assertNotIn("not-it", err)
        self.assertEqual(self.json_of("status")["username"], None)

    def test_qr_code_scanned_in_the_steam_app(self):
        t = self.terminal("login", "--qr")
        t.expect(r"Scan this code")
        # At least 21 modules a side (the smallest symbol) drawn two rows a line.
        t.expect(r"(?:\x1b\[30;47m[\u2580\u2584\u2588 ]{25,}\x1b\[0m\r?\n){11,}")
        challenge = self.bridge.request("GET", "/test/webapi")["qrChallengeUrl"]
        self.assertTrue(challenge)
        self.assertNotIn(challenge, t.screen, "the challenge is shown only as a picture")
        self.bridge.request("POST", "/test/qr/scan")
        t.expect(r"Signed in as ")
        self.assertEqual(t.wait(), 0, t.screen)

    def test_a_second_program_on_the_data_folder_is_refused(self):
        # A sign-in that waits for approval in the mobile app holds the data folder.
        self.bridge.request("POST", "/test/webapi", {"confirmation": "device", "pendingPolls": 1000})
        t = self.terminal("login", "gabe")
        t.expect(r"Password: ")
        t.type("hunter2\r")
        t.expect(r"approve")
        code, out, err = self.run_cli("logout")
        self.assertEqual(code, 1, err)
        self.assertRegex(err, rf"runs on the data folder .*pid {t.proc.pid}, kavrimonde login gabe")
        # The window too, before it needs a display.
        env = self.env()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        window = subprocess.run([PROGRAM], capture_output=True, text=True, env=env, timeout=LIMIT)
        self.assertEqual(window.returncode, 1, window.stderr)
        self.assertIn(f"pid {t.proc.pid}, kavrimonde login gabe", window.stderr)
        # Reading needs no lock.
        code, out, err = self.run_cli("games", "--json")
        self.assertEqual(code, 0, err)
        self.assertEqual(json.loads(out)[0]["folderName"], "Trailmakers")
        # Ctrl-C gives the sign-in up: cancelled.
        t.type("\x03")
        t.expect(r"Sign-in cancelled\.")
        self.assertEqual(t.wait(), 4, t.screen)

    # ---- listings ----

    def test_json_holds_what_the_page_gets(self):
        # Every field, as the page holds the records once it has put back what its compact answer
        # leaves out.
        page = self.bridge.request("GET", "/test/full?method=GetCuratedGames")
        games = self.json_of("games")
        self.assertEqual([list(g.keys()) for g in games], [list(g.keys()) for g in page])
        self.assertEqual(self.json_of("versions", "Trailmakers"), page[0]["versions"])
        self.assertEqual(self.json_of("versions", "585420"), page[0]["versions"])
        self.assertIn("isDownloaded", page[0]["versions"][0])
        sent = self.bridge.call("GetCuratedGames")[0]["versions"]
        self.assertEqual([{k: v for k, v in full.items() if k in short} for full, short in zip(page[0]["versions"], sent)],
                         sent)
        status = self.json_of("status")
        self.assertEqual(status["steamFolder"], self.bridge.call("GetSteamFolder"))
        self.assertEqual(list(status["settings"].keys()), list(self.bridge.call("GetSettings").keys()))
        self.assertEqual(status["dataDir"], self.data)
        # Plain listings are for people: the same versions, no JSON.
        code, out, err = self.run_cli("versions", "Trailmakers")
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"(?m)^1\.9\s+Version 1\.9 - Two depots\s+catalogue\s+-\s+-\s+-\s+no$")

    def test_exit_codes_of_bad_usage_and_missing_sign_in(self):
        cases = [
            (("frobnicate",), 2, r"unknown command frobnicate"),
            (("download", "Trailmakers"), 2, r"takes GAME VERSION"),
            (("games", "--colour"), 2, r"unknown option --colour"),
            (("download", "Trailmakers", "1.9"), 3, r"not signed in"),
            (("versions", "No Such Game"), 1, r"no installed game No Such Game"),
            (("download", "Trailmakers", "0.1"), 1, r"Trailmakers has no version 0\.1"),
            (("play", "Trailmakers", "1.9"), 1, r"not downloaded"),
        ]
        for args, expected, message in cases:
            with self.subTest(args=args):
                code, out, err = self.run_cli(*args)
                self.assertEqual(code, expected, err)
                self.assertRegex(err, message)
                self.assertEqual(out, "")
        # With --json a failure is also an error object on stdout, its kind as the page names it.
        for args, expected, kind in [(("download", "Trailmakers", "1.9"), 3, "not_signed_in"),
                                     (("versions", "Trailmakers", "extra"), 2, "invalid_argument")]:
            with self.subTest(args=args, json=True):
                code, out, err = self.run_cli(*args, "--json")
                self.assertEqual(code, expected, err)
                self.assertEqual(json.loads(out)["error"]["kind"], kind)
        # A refused add names every wrong entry in the object; the line printed is the first one's.
        code, out, err = self.run_cli("add-version", "Trailmakers", "a/b", "12x:5", "--json")
        self.assertEqual(code, 1, err)
        self.assertIn('the name cannot contain "/"', err)
        self.assertEqual(json.loads(out)["error"]["fields"], [
            {"field": "name", "text": 'the name cannot contain "/", "\\" or ":"'},
            {"field": "depotIds[0]", "text": 'depot id "12x" must be digits only'},
        ])
        code, out, err = self.run_cli("download", "--help")
        self.assertEqual(code, 0, err)
        self.assertTrue(out.startswith("Usage: kavrimonde download GAME VERSION"), out)

    def test_import_adds_the_versions_of_a_list_and_names_the_lines_it_cannot_use(self):
        listing = ("# 2.0 beta\n"
                   f"download_depot 585420 {LARGE[0]} {LARGE[1]}\n"
                   "download_depot 585420 not-a-depot 12\n")
        code, out, err = self.run_cli("import", "Trailmakers", "-", "--dry-run", "--json", stdin=listing)
        self.assertEqual(code, 0, err)
        preview = json.loads(out)
        self.assertEqual([v["name"] for v in preview["versions"]], ["2.0 beta"])
        self.assertIn(3, [p["line"] for p in preview["problems"]])
        self.assertNotIn("2.0 beta", [v["name"] for v in self.json_of("versions", "Trailmakers")])
        path = os.path.join(self.config, "builds.txt")
        with open(path, "w") as f:
            f.write(listing)
        code, out, err = self.run_cli("import", "Trailmakers", path)
        self.assertEqual(code, 0, err)
        self.assertIn("Warning: line 3:", err)
        self.assertIn("Added 1 version to Trailmakers", out)
        added = [v for v in self.json_of("versions", "Trailmakers") if v["name"] == "2.0 beta"]
        self.assertEqual([(v["depotIds"], v["manifestIds"]) for v in added], [([LARGE[0]], [LARGE[1]])])
        code, out, err = self.run_cli("import", "Trailmakers", "-", stdin="nothing to see\n")
        self.assertEqual(code, 1, err)

    # ---- downloads ----

    def test_ctrl_c_keeps_the_place_and_the_next_download_completes_it(self):
        self.sign_in()
        added = self.json_of("add-version", "Trailmakers", "Large", f"{LARGE[0]}:{LARGE[1]}")
        self.assertEqual((added["source"], added["depotIds"], added["manifestIds"]), ("custom", [LARGE[0]], [LARGE[1]]))
        before = self.bridge.request("GET", "/test/state")["chunkRequests"]
        t = self.terminal("download", "Trailmakers", added["id"])
        # The bar moves in place: redrawn on one line with bytes, speed and time left.
        m = t.expect(r"\r\x1b\[32m\[#+\.+\]\s+([2-9]\d)%\x1b\[0m  Downloaded [\d.]+ [KM]B of 4\.2 MB, [\d.]+ [KM]B/s, \d+ s left")
        t.type("\x03")
        t.expect(r"Download paused\. kavrimonde download Trailmakers Large goes on from here\.")
        self.assertEqual(t.wait(), 4, t.screen)
        # Paused in the queue the window shows.
        with open(os.path.join(self.data, "download_queue.json")) as f:
            queued = json.load(f)["items"]
        self.assertEqual([(i["versionName"], i["state"]) for i in queued], [("Large", "paused")])
        cut = self.bridge.request("GET", "/test/state")["chunkRequests"]
        self.assertLess(cut - before, 64, f"stopped at {m.group(1)}% only after every chunk was asked for")
        # The plain form through pipes: lines, no bar, and the result on stdout.
        code, out, err = self.run_cli("download", "Trailmakers", "Large", "--json")
        self.assertEqual(code, 0, err)
        self.assertNotIn("\r", err)
        self.assertNotIn("\x1b", err)
        record = json.loads(out)
        self.assertTrue(record["isDownloaded"])
        self.assertEqual(record["path"], os.path.join(self.data, "Downloads", "Trailmakers", "Large"))
        after = self.bridge.request("GET", "/test/state")["chunkRequests"]
        self.assertLess(after - cut, 64 - 4, "the second download started over")
        with open(os.path.join(record["path"], LARGE_FILE), "rb") as f:
            self.assertEqual(f.read(), large_file_bytes())
        # Checked against the manifest, then once more: nothing to do.
        self.assertEqual(self.json_of("verify", "Trailmakers", "Large"), {"checked": 1, "damaged": []})
        code, out, err = self.run_cli("download", "Trailmakers", "Large")
        self.assertEqual(code, 0, err)
        self.assertIn("downloaded already", err)
        self.assertEqual(self.json_of("uninstall", "Trailmakers", "Large")["isDownloaded"], False)

    def test_verify_finds_a_damaged_file_and_repair_mends_it(self):
        self.sign_in()
        code, out, err = self.run_cli("download", "Trailmakers", "1.9")
        self.assertEqual(code, 0, err)
        level = os.path.join(out.strip(), "Trailmakers_Data", "level0")
        with open(level, "rb") as f:
            good = f.read()
        with open(level, "r+b") as f:
            f.seek(1000)
            f.write(b"\0" * 16)
        code, out, err = self.run_cli("verify", "Trailmakers", "1.9", "--json")
        self.assertEqual(code, 1, err)
        self.assertEqual(json.loads(out)["damaged"], ["Trailmakers_Data/level0"])
        self.assertIn("kavrimonde repair Trailmakers 1.9", err)
        code, out, err = self.run_cli("repair", "Trailmakers", "1.9", "--json")
        self.assertEqual(code, 0, err)
        self.assertFalse(json.loads(out)["needsRepair"])
        with open(level, "rb") as f:
            self.assertEqual(f.read(), good)
        self.assertEqual(self.json_of("verify", "Trailmakers", "1.9")["damaged"], [])

    # ---- play ----

    def install_stand_in(self, version, script):
        folder = os.path.join(self.data, "Downloads", "Trailmakers", version)
        os.makedirs(folder)
        with open(os.path.join(folder, "Trailmakers.exe"), "w") as f:
            f.write(script)
        os.chmod(os.path.join(folder, "Trailmakers.exe"), 0o755)
        with open(os.path.join(folder, ".download_complete"), "w") as f:
            f.write("1")

    def live_tree(self):
        live = self.bridge.state["gameDir"]
        out = {}
        for dirpath, _, files in os.walk(live):
            for name in files:
                full = os.path.join(dirpath, name)
                with open(full, "rb") as f:
                    out[os.path.relpath(full, live)] = f.read()
        return out

    def test_play_runs_the_stand_in_and_restores(self):
        modern = self.live_tree()
        save = os.path.join(self.bridge.state["homeDir"], "test-saves", "Trailmakers", "slot1.sav")
        with open(save) as f:
            modern_save = f.read()
        ran = os.path.join(self.tmp, "ran-1.8")
        # The stand-in game: saves, runs from its folder past the session's first look, then exits.
        self.install_stand_in("1.8", f"#!/bin/sh\npwd > '{ran}'\necho version save > '{save}'\nsleep 9\n")
        code, out, err = self.run_cli("play", "Trailmakers", "1.8", "--json")
        self.assertEqual(code, 0, err)
        for step in ("starting the game", "The game runs.", "The installed game and its saves are back."):
            self.assertIn(step, err)
        self.assertEqual(json.loads(out), {"game": "Trailmakers", "version": "1.8", "ended": "exited"})
        with open(ran) as f:
            self.assertEqual(f.read().strip(), self.bridge.state["gameDir"])
        self.assertEqual(self.live_tree(), modern)
        self.assertIsNone(self.json_of("status")["playSession"])
        with open(save) as f:
            self.assertEqual(f.read(), modern_save)
        # The saves as they were before the session come back after something overwrote them.
        history = self.json_of("saves", "history", "Trailmakers")
        before = [h for h in history if (h["owner"], h["reason"]) == ("modern", "before-session")]
        self.assertTrue(before, history)
        with open(save, "w") as f:
            f.write("brought down by the cloud\n")
        restored = self.json_of("saves", "restore", "Trailmakers", before[0]["id"])
        self.assertEqual(restored["id"], before[0]["id"])
        with open(save) as f:
            self.assertEqual(f.read(), modern_save)
        code, out, err = self.run_cli("saves", "history", "Trailmakers")
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"(?m)^SNAPSHOT\s+DATE\s+SAVES OF\s+TAKEN\s+SIZE$")
        self.assertIn("before-restore", out)

    def test_ctrl_c_ends_the_session_and_restores(self):
        modern = self.live_tree()
        pid_file = os.path.join(self.tmp, "stand-in.pid")
        self.install_stand_in("1.9", f"#!/bin/sh\necho $$ > '{pid_file}'\nexec sleep 120\n")
        t = self.terminal("play", "Trailmakers", "1.9")
        game = None
        try:
            t.expect(r"The game runs\.")
            with open(pid_file) as f:
                game = int(f.read())
            t.type("\x03")
            t.expect(r"Ending the session")
            t.expect(r"The installed game and its saves are back\.")
            self.assertEqual(t.wait(), 4, t.screen)
            self.assertEqual(self.live_tree(), modern)
            # The Ctrl-C was the command's: the game itself was not killed by it.
            os.kill(game, 0)
        finally:
            if game:
                try:
                    os.kill(game, signal.SIGKILL)
                except ProcessLookupError:
                    pass


if __name__ == "__main__":
    CLI, BRIDGE, PROGRAM = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
