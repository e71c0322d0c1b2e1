#!/usr/bin/env python3
"""Drives kavrimonde-test-bridge the way the browser tests do: the real operation table over
loopback HTTP, events over Server-Sent Events, the refusals, and a clean end.

Usage: test_bridge_test.py PATH/TO/kavrimonde-test-bridge
"""

import http.client
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

BRIDGE = None
LIMIT = 60  # seconds; generous for a loaded machine


class Bridge:
    def __init__(self, *args):
        self.proc = subprocess.Popen([BRIDGE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.stderr = []
        self._drainer = threading.Thread(target=self._drain, daemon=True)
        self._drainer.start()
        line = self._first_line()
        if not line.startswith("KV_BRIDGE_URL="):
            raise AssertionError(f"unexpected first line {line!r}; stderr: {''.join(self.stderr)}")
        self.url = line.strip().split("=", 1)[1]
        parsed = urllib.parse.urlparse(self.url)
        self.port = parsed.port
        self.token = urllib.parse.parse_qs(parsed.query)["token"][0]

    def _drain(self):
        for line in self.proc.stderr:
            self.stderr.append(line)

    def _first_line(self):
        box = queue.Queue()
        threading.Thread(target=lambda: box.put(self.proc.stdout.readline()), daemon=True).start()
        return box.get(timeout=LIMIT)

    def request(self, method, path, body=None, headers=None, token=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=LIMIT)
        h = {"Content-Type": "application/json"}
        if token:
            h["X-Kv-Token"] = self.token
        h.update(headers or {})
        data = body if isinstance(body, (bytes, str)) or body is None else json.dumps(body)
        conn.request(method, path, body=data, headers=h)
        res = conn.getresponse()
        text = res.read()
        conn.close()
        return res.status, json.loads(text) if text else None

    def call(self, method, *args, **kw):
        return self.request("POST", "/bridge/call", {"method": method, "args": list(args)}, **kw)

    def result(self, method, *args):
        status, body = self.call(method, *args)
        if status != 200 or "result" not in body:
            raise AssertionError(f"{method}{args}: {status} {body}")
        return body["result"]

    def events(self):
        return EventStream(self)

    def stop(self, how="stdin"):
        if self.proc.poll() is None:
            if how == "stdin":
                self.proc.stdin.close()
            else:
                self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=LIMIT)
        self._drainer.join(timeout=LIMIT)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()
        return code


class EventStream:
    """Reads the event stream on a thread; events() gives (name, data) in arrival order."""

    def __init__(self, bridge):
        self.queue = queue.Queue()
        self.conn = http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=LIMIT * 5)
        self.conn.request("GET", "/bridge/events?token=" + bridge.token)
        self.res = self.conn.getresponse()
        assert self.res.status == 200, self.res.status
        assert self.res.getheader("Content-Type").startswith("text/event-stream")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        name, data = None, None
        try:
            for raw in self.res:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data = json.loads(line[6:])
                elif line == "" and name is not None:
                    self.queue.put((name, data))
                    name, data = None, None
        except Exception:  # the stream ends with the bridge
            pass

    def next(self, limit=LIMIT):
        return self.queue.get(timeout=limit)

    def until(self, predicate, limit=LIMIT):
        seen = []
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            event = self.next(max(0.1, deadline - time.monotonic()))
            seen.append(event)
            if predicate(event):
                return seen
        raise AssertionError(f"no matching event; saw {seen}")

    def close(self):
        self.conn.close()


class TestBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()

    def test_round_trip_through_the_real_table(self):
        self.assertEqual(self.b.result("Greet", "Ada"), "Hello Ada, It's show time!")
        self.assertEqual(self.b.result("GetAppVersion"), "v1.1.2")
        self.assertEqual(self.b.result("GetOS"), "linux")
        self.assertEqual(self.b.result("GetSavedUsername"), "")
        games = self.b.result("GetCuratedGames")
        self.assertEqual([g["appId"] for g in games], ["585420"])
        self.assertEqual([v["id"] for v in games[0]["versions"]], ["1.9", "1.8"])

    def test_an_error_comes_back_with_its_text_and_kind(self):
        status, body = self.b.call("UninstallVersion", "..", "1.9")
        self.assertEqual(status, 200)
        self.assertEqual(list(body), ["error"])
        self.assertEqual(body["error"]["kind"], "invalid_argument")
        self.assertIn("..", body["error"]["text"])

    def test_the_default_save_folder_lies_in_the_bridge_home_outside_steam(self):
        _, state = self.b.request("GET", "/test/state")
        saves = os.path.join(state["homeDir"], "test-saves", "Trailmakers")
        with open(os.path.join(saves, "slot1.sav")) as f:
            self.assertEqual(f.read(), "modern save\n")
        self.assertFalse(os.path.commonpath([saves, state["steamDir"]]) == state["steamDir"])
        # The manifest loads on a thread of its own: its folders are known a moment after the start.
        deadline = time.monotonic() + LIMIT
        while not self.b.result("GetGameSavePaths", "Trailmakers") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.b.result("GetGameSavePaths", "Trailmakers"), [saves])

    def test_catalogue_and_play_are_wired(self):
        status, _ = self.b.request("POST", "/test/catalogue", {"status": 503})
        self.assertEqual(status, 200)
        status, body = self.b.call("ForceSyncRegistry")
        self.assertIn("error", body)
        status, _ = self.b.request("POST", "/test/catalogue", {"status": 200})
        self.assertIsNone(self.b.result("ForceSyncRegistry"))
        # The play session's operation is in the table (refusing a bad name, not an unknown method).
        status, body = self.b.call("PlayVersion", "585420", "Trailmakers", "..", "/nowhere", "Trailmakers.exe")
        self.assertEqual(status, 200)
        self.assertIn("error", body)

    def test_refusals(self):
        port = self.b.port
        cases = [
            ("no token", {}, False, 403),
            ("foreign host", {"Host": f"rebound.example:{port}"}, True, 403),
            ("foreign origin", {"Origin": "http://rebound.example"}, True, 403),
        ]
        for what, headers, token, status in cases:
            with self.subTest(what):
                got, body = self.b.call("Greet", "x", headers=headers, token=token)
                self.assertEqual(got, status)
                self.assertEqual(body["error"]["kind"], "access_denied")
                self.assertIsInstance(body["error"]["text"], str)
        got, body = self.b.call("NoSuchOperation")
        self.assertEqual((got, body), (404, {"error": {"text": "unknown method NoSuchOperation", "kind": "not_found"}}))
        got, body = self.b.request("POST", "/test/cm/drop", {}, token=False)
        self.assertEqual(got, 403)

    def test_sign_in_and_download_events_arrive_in_order(self):
        stream = self.b.events()
        try:
            status, _ = self.b.request("POST", "/test/webapi", {"confirmation": "device", "pendingPolls": 2})
            self.assertEqual(status, 200)
            self.assertIsNone(self.b.result("ConnectToSteam", "gabe", "hunter2", "", ""))
            seen = stream.until(lambda e: e[0] in ("steam-logged-in", "steam-login-failed"))
            names = [n for n, _ in seen]
            self.assertEqual(names[0], "steam-auth-pending", seen)
            self.assertEqual(names[-1], "steam-logged-in", seen)
            self.assertEqual(self.b.result("GetSavedUsername"), "gabe")

            install = self.b.result("GetSettings")["installDir"]
            target = os.path.join(install, "Trailmakers", "1.9")
            games = self.b.result("GetCuratedGames")
            v = games[0]["versions"][0]
            depots = [games[0]["depotId"], *games[0]["additionalDepotIds"]]
            manifests = [v["manifestId"], *v["additionalManifestIds"]]
            self.assertIsNone(self.b.result("DownloadDepots", "585420", depots, manifests, target))
            seen = stream.until(lambda e: e[0] == "download-progress" and e[1]["filename"] == "Done!")
            progress = [d["progress"] for n, d in seen if n == "download-progress"]
            self.assertEqual(progress, sorted(progress))
            self.assertEqual(progress[-1], 1.0)
            self.assertTrue(self.b.result("IsVersionDownloaded", target))
            with open(os.path.join(target, "Trailmakers_Data", "version.txt")) as f:
                self.assertEqual(f.read(), "1.9\n")
            self.assertTrue(os.path.isfile(os.path.join(target, "Trailmakers_Data", "StreamingAssets", "blocks.bin")))

            # A file a session changed in place (same size, so a plain resume would keep it): the
            # version is not downloaded until a download fetches that file again.
            changed = os.path.join(target, "Trailmakers_Data", "version.txt")
            with open(changed, "w") as f:
                f.write("9.9\n")
            with open(os.path.join(target, ".needs_repair"), "w") as f:
                f.write("Trailmakers_Data/version.txt\n")
            self.assertFalse(self.b.result("IsVersionDownloaded", target))
            self.assertIsNone(self.b.result("DownloadDepots", "585420", depots, manifests, target))
            with open(changed) as f:
                self.assertEqual(f.read(), "1.9\n")
            self.assertFalse(os.path.exists(os.path.join(target, ".needs_repair")))
            self.assertTrue(self.b.result("IsVersionDownloaded", target))

            # The version whose manifests are not served fails with a text.
            status, body = self.b.call("DownloadDepots", "585420", depots, ["1", "2"],
                                       os.path.join(install, "Trailmakers", "1.8"))
            self.assertEqual(status, 200)
            self.assertIn("error", body)

            # A lost connection reaches the page as a sign-in failure.
            self.b.request("POST", "/test/cm/drop", {})
            seen = stream.until(lambda e: e[0] == "steam-login-failed")
            self.assertTrue(seen[-1][1]["text"].startswith("Connection Error: "), seen)
            self.assertEqual(seen[-1][1]["message"], "Can't reach Steam. Check your internet connection.")
        finally:
            stream.close()

    def test_picker_and_opener_are_scripted(self):
        status, _ = self.b.request("POST", "/test/picker", {"answer": "/tmp/elsewhere"})
        self.assertEqual(status, 200)
        self.assertEqual(self.b.result("PromptDirectoryPicker"), "/tmp/elsewhere")
        self.assertEqual(self.b.result("PromptDirectoryPicker"), "")
        _, titles = self.b.request("GET", "/test/picker")
        self.assertEqual(titles["titles"][-1], "Select New Install Directory")
        _, opened = self.b.request("GET", "/test/opened")
        self.assertEqual(opened, {"folders": []})


PRODUCT_INFO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "product_info")


class TestProductInfo(unittest.TestCase):
    """A game absent from the catalogue, described by its product information only."""

    def test_the_app_is_installed_and_its_public_depots_download(self):
        b = Bridge("--product-info", PRODUCT_INFO)
        stream = b.events()
        try:
            _, state = b.request("GET", "/test/state")
            steamapps = os.path.join(state["steamDir"], "steamapps")
            with open(os.path.join(steamapps, "appmanifest_1357900.acf")) as f:
                self.assertIn('"installdir"\t\t"Cinder Lanes"', f.read())
            with open(os.path.join(steamapps, "common", "Cinder Lanes", "CinderLanes.exe"), "rb") as f:
                self.assertEqual(f.read(2), b"MZ")
            self.assertTrue(os.access(os.path.join(steamapps, "common", "Cinder Lanes", "CinderLanes.sh"), os.X_OK))

            b.request("POST", "/test/webapi", {"confirmation": "none"})
            self.assertIsNone(b.result("ConnectToSteam", "gabe", "hunter2", "", ""))
            stream.until(lambda e: e[0] in ("steam-logged-in", "steam-login-failed"))
            install = b.result("GetSettings")["installDir"]
            cases = [
                ("1357901", "4242135790100000003", "public-14200417", "CinderLanes.exe", b"MZ"),
                ("1357902", "4242135790200000003", "public-14200417-linux", "CinderLanes.sh", b"#!"),
            ]
            for depot, manifest, folder, program, head in cases:
                with self.subTest(depot):
                    target = os.path.join(install, "Cinder Lanes", folder)
                    self.assertIsNone(b.result("DownloadDepots", "1357900", [depot], [manifest], target))
                    with open(os.path.join(target, program), "rb") as f:
                        self.assertEqual(f.read(2), head)
                    with open(os.path.join(target, "build.txt")) as f:
                        self.assertEqual(f.read(), f"public 14200417 depot {depot}\n")
            # The legacy manifest's request code is given for its own branch only: the branch's
            # version downloads, a folder that names no branch is refused.
            legacy = os.path.join(install, "Cinder Lanes", "legacy-9100233")
            self.assertIsNone(b.result("DownloadDepots", "1357900", ["1357901"], ["4242135790100000001"], legacy))
            with open(os.path.join(legacy, "build.txt")) as f:
                self.assertEqual(f.read(), "legacy 9100233 depot 1357901\n")
            status, body = b.call("DownloadDepots", "1357900", ["1357901"], ["4242135790100000001"],
                                  os.path.join(install, "Cinder Lanes", "not listed"))
            self.assertIn("error", body)
        finally:
            stream.close()
            self.assertEqual(b.stop(), 0, "".join(b.stderr))


class TestSignInRoads(unittest.TestCase):
    def test_qr_code_scanned_through_the_test_route_signs_in(self):
        b = Bridge()
        stream = b.events()
        try:
            status, body = b.request("POST", "/test/qr/scan", {})
            self.assertEqual(status, 400, body)
            self.assertIn("no QR sign-in", body["error"]["text"])
            self.assertIsNone(b.result("BeginQRLogin"))
            seen = stream.until(lambda e: e[0] == "steam-qr")
            first = seen[-1][1]["image"]
            self.assertTrue(first.startswith("data:image/svg+xml;base64,"), first[:40])
            self.assertEqual(b.request("POST", "/test/qr/renew", {})[0], 200)
            second = stream.until(lambda e: e[0] == "steam-qr")[-1][1]["image"]
            self.assertNotEqual(second, first)
            self.assertEqual(b.request("POST", "/test/qr/scan", {})[0], 200)
            seen = stream.until(lambda e: e[0] in ("steam-logged-in", "steam-login-failed"))
            self.assertEqual(seen[-1], ("steam-logged-in", "success"), seen)
            self.assertEqual(b.result("GetSavedUsername"), "gabe")
            _, webapi = b.request("GET", "/test/webapi")
            self.assertEqual((webapi["qrSessions"], webapi["problems"]), (1, []), webapi)
        finally:
            stream.close()
            self.assertEqual(b.stop(), 0)

    def test_refusals_arrive_at_once_and_a_saved_login_comes_back_by_itself(self):
        b = Bridge("--reconnect-ms", "200,400")
        stream = b.events()
        try:
            b.request("POST", "/test/webapi", {"pendingPolls": 1000, "beginResult": 84})
            started = time.monotonic()
            self.assertIsNone(b.result("ConnectToSteam", "gabe", "hunter2", "", ""))
            seen = stream.until(lambda e: e[0] == "steam-login-failed")
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(seen[-1][1]["text"], "BeginAuth Failed: refused by Steam: RateLimitExceeded")
            self.assertEqual(seen[-1][1]["message"],
                             "Steam is refusing sign-ins for now (RateLimitExceeded). Try again in a while.")

            b.request("POST", "/test/webapi", {"confirmation": "none"})
            self.assertIsNone(b.result("ConnectToSteam", "gabe", "hunter2", "", ""))
            stream.until(lambda e: e[0] == "steam-logged-in")
            self.assertEqual(b.request("POST", "/test/cm/offline", {"offline": True})[0], 200)
            b.request("POST", "/test/cm/drop", {})
            # The lost connection, then at least one failed attempt to connect again.
            for _ in range(2):
                seen = stream.until(lambda e: e[0] == "steam-login-failed")
                self.assertTrue(seen[-1][1]["text"].startswith("Connection Error: "), seen)
                self.assertEqual(seen[-1][1]["connection"], True, seen)
            b.request("POST", "/test/cm/offline", {"offline": False})
            seen = stream.until(lambda e: e[0] == "steam-logged-in")
            _, state = b.request("GET", "/test/state")
            self.assertEqual(state["logons"], 2)
        finally:
            stream.close()
            self.assertEqual(b.stop(), 0)


class TestEnd(unittest.TestCase):
    def test_ends_cleanly_on_stdin_close_and_on_sigterm(self):
        for how in ("stdin", "sigterm"):
            with self.subTest(how):
                b = Bridge()
                _, state = b.request("GET", "/test/state")
                self.assertTrue(os.path.isdir(state["dataDir"]))
                self.assertEqual(b.stop(how), 0, "".join(b.stderr))
                # Its temporary folders go with it.
                self.assertFalse(os.path.exists(state["dataDir"]))

    def test_content_delay_holds_every_chunk_answer(self):
        b = Bridge("--content-delay-ms", "400")
        stream = b.events()
        try:
            _, state = b.request("GET", "/test/state")
            self.assertEqual(state["contentDelayMs"], 400)
            b.request("POST", "/test/webapi", {"confirmation": "none"})
            b.result("ConnectToSteam", "gabe", "hunter2", "", "")
            stream.until(lambda e: e[0] == "steam-logged-in")
            install = b.result("GetSettings")["installDir"]
            game = b.result("GetCuratedGames")[0]
            v = game["versions"][0]
            started = time.monotonic()
            b.result("DownloadDepots", "585420", [game["depotId"], *game["additionalDepotIds"]],
                     [v["manifestId"], *v["additionalManifestIds"]], os.path.join(install, "Trailmakers", "1.9"))
            self.assertGreaterEqual(time.monotonic() - started, 0.4)
            seen = stream.until(lambda e: e[0] == "download-progress" and e[1]["filename"] == "Done!")
            done = seen[-1][1]
            self.assertEqual(done["bytesDone"], done["bytesTotal"])
            self.assertGreater(done["bytesTotal"], 600 * 1024)
            self.assertGreater(done["bytesPerSecond"], 0)
        finally:
            stream.close()
            self.assertEqual(b.stop(), 0)

    def test_a_bad_content_delay_is_refused(self):
        for value in ("-1", "abc", "5ms", "60001"):
            with self.subTest(value):
                proc = subprocess.run([BRIDGE, "--content-delay-ms", value], capture_output=True, text=True,
                                      timeout=LIMIT, stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn("--content-delay-ms", proc.stderr)

    def test_options_name_the_folders(self):
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            catalogue = os.path.join(tmp, "games.json")
            with open(catalogue, "w") as f:
                json.dump([], f)
            home = os.path.join(tmp, "home")
            b = Bridge("--data-dir", data, "--catalogue", catalogue, "--home-dir", home)
            try:
                _, state = b.request("GET", "/test/state")
                self.assertEqual(state["dataDir"], data)
                self.assertEqual(state["homeDir"], home)
                # The empty catalogue offers nothing: the installed game is listed as Steam has it.
                games = b.result("GetCuratedGames")
                self.assertEqual([(g["id"], g["folderName"], g["versions"]) for g in games],
                                 [("steam-585420", "Trailmakers", [])])
            finally:
                self.assertEqual(b.stop(), 0)
            self.assertTrue(os.path.isdir(data))  # given folders stay

    def test_a_session_running_at_sigterm_is_put_back_before_the_bridge_ends(self):
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            data, steam, home = (os.path.join(tmp, n) for n in ("data", "steam", "home"))
            live = os.path.join(steam, "steamapps", "common", "Trailmakers")
            saves = os.path.join(home, "test-saves", "Trailmakers")
            version = os.path.join(data, "Downloads", "Trailmakers", "1.9")
            pid_file = os.path.join(tmp, "game.pid")
            files = {
                os.path.join(steam, "steamapps", "libraryfolders.vdf"):
                    f'"libraryfolders"\n{{\n\t"0"\n\t{{\n\t\t"path"\t\t"{steam}"\n\t}}\n}}\n',
                os.path.join(steam, "steamapps", "appmanifest_585420.acf"):
                    '"AppState"\n{\n\t"appid"\t\t"585420"\n\t"name"\t\t"Trailmakers"\n'
                    '\t"installdir"\t\t"Trailmakers"\n}\n',
                os.path.join(live, "Trailmakers.exe"): "MZ modern build\n",
                os.path.join(saves, "slot1.sav"): "modern save\n",
                # The stand-in game saves, then runs until it is killed.
                os.path.join(version, "Trailmakers.exe"):
                    f"#!/bin/sh\necho $$ > '{pid_file}'\nmkdir -p '{saves}'\necho version save > '{saves}/slot1.sav'\n"
                    "while true; do sleep 0.2; done\n",
                os.path.join(version, ".download_complete"): "1",
            }
            for path, text in files.items():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            os.chmod(os.path.join(version, "Trailmakers.exe"), 0o755)
            b = Bridge("--data-dir", data, "--steam-dir", steam, "--home-dir", home)
            game = None
            try:
                threading.Thread(target=lambda: b.call("PlayVersion", "585420", "Trailmakers", "1.9", version,
                                                       "Trailmakers.exe"), daemon=True).start()
                deadline = time.monotonic() + LIMIT
                while (b.result("GetPlaySession") or {}).get("state") != "running":
                    self.assertLess(time.monotonic(), deadline, "the game never ran")
                    time.sleep(0.1)
                with open(pid_file) as f:
                    game = int(f.read())
                started = time.monotonic()
                b.proc.send_signal(signal.SIGTERM)
                self.assertEqual(b.proc.wait(timeout=LIMIT), 0, "".join(b.stderr))
                # Within a few seconds, and everything was back before it went.
                self.assertLess(time.monotonic() - started, 10)
                # The game was left running, as End session leaves it (it holds the bridge's stderr).
                os.kill(game, signal.SIGKILL)
                game = None
                b.stop()
                with open(os.path.join(live, "Trailmakers.exe")) as f:
                    self.assertEqual(f.read(), "MZ modern build\n")
                with open(os.path.join(saves, "slot1.sav")) as f:
                    self.assertEqual(f.read(), "modern save\n")
                with open(saves + "_1.9/slot1.sav") as f:
                    self.assertEqual(f.read(), "version save\n")
                self.assertFalse(os.path.exists(os.path.join(data, "active_session.json")))
            finally:
                if b.proc.poll() is None:
                    b.proc.kill()
                    b.stop()
                if game:
                    try:
                        os.kill(game, signal.SIGKILL)
                    except ProcessLookupError:
                        pass


if __name__ == "__main__":
    BRIDGE = sys.argv.pop(1)
    unittest.main(verbosity=2)
