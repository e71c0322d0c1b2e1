#!/usr/bin/env python3
"""Fails when a hand-written source includes a header its layer may not see.

    base <- utils <- vapormesh <- steam
    base, utils <- game, discord, update
    backend/* <- app <- shell, cli
    testing/ is seen only by testing/, bench/, fuzz/, tests (*_test.cpp), fuzzers (*_fuzzer.cpp) and
    test helpers beside code (*_testing.h/.cpp, namespace <folder>::testing), which only those include.
    Inside app/, APP_ORDER: a file includes only app/ files below its own (no arrow runs back up);
    app.h, the composition root, is the top, so outside tests only main.cpp and the shells see it.

Usage: check_layering.py [SOURCE_ROOT]   (default: the repository holding this script)
       check_layering.py --self-test
"""

import os
import re
import sys
import tempfile

BACKEND = ("base", "utils", "vapormesh", "steam", "game", "discord", "update")

# What each layer may include besides itself.
ALLOWED = {
    "base": set(),
    "utils": {"base"},
    "vapormesh": {"base", "utils"},
    "steam": {"base", "utils", "vapormesh"},
    "game": {"base", "utils"},
    "discord": {"base", "utils"},
    "update": {"base", "utils"},
    "app": set(BACKEND),
    "shell": set(BACKEND) | {"app"},
    "cli": set(BACKEND) | {"app"},  # the command line: a shell of its own beside the window
    "root": set(BACKEND) | {"app", "shell", "cli"},  # main.cpp
}
# The application and the folders above it, each one layer.
SHELLS = ("app", "shell", "cli")
# Layers that may include anything of ours.
FREE = {"testing", "bench", "fuzz"}

# Headers generated into the build tree, by the layer that owns them.
GENERATED = [
    (re.compile(r"^[A-Za-z0-9_.]+\.pb\.h$"), "vapormesh"),  # protoc output, included by bare name
    (re.compile(r"^version\.h$"), "base"),  # the build's version, one constant every layer may read
]

# app/'s own order, lowest first. A module (the file name without .h/.cpp) may include the modules
# of earlier tiers and, in its own tier, only itself. A module not listed is held to no cycle with
# the others; list it where it belongs.
APP_ORDER = [
    ["json_text"],
    ["operations", "activity", "shell_context", "version_folder", "catalogue", "custom_versions",
     "steam_products", "steam_versions", "instance_lock"],
    ["builtin_catalogue", "settings", "product_fetch", "install_state", "version_list", "version_headers"],
    ["account", "swap_session", "save_folders", "library", "install_folder"],
    ["downloads", "added_parts", "version_import", "version_branch", "version_request"],
    ["save_history_ops", "self_update", "steam_around", "download_queue_ops"],
    ["bindings", "play_session"],
    ["app"],
]
APP_TIER = {module: tier for tier, modules in enumerate(APP_ORDER) for module in modules}

SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp", ".inc")
SKIP_DIRS = {".git", "node_modules", "__pycache__"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of_path(rel):
    """The layer a source file (path relative to the root, with "/") belongs to."""
    parts = rel.split("/")
    if len(parts) == 1:
        return "root"
    if parts[0] == "backend":
        return parts[1] if len(parts) > 2 and parts[1] in BACKEND else None
    if parts[0] in FREE or parts[0] in SHELLS:
        return parts[0]
    return None


def layer_of_include(name, quoted, including_dir, root):
    """The layer an include names; None for a system header."""
    first = name.split("/", 1)[0]
    if "/" in name and (first in BACKEND or first in FREE or first in SHELLS):
        return first
    if not quoted:
        return None
    # A quoted name found beside the including file (or under it) belongs to that file's layer.
    beside = os.path.normpath(os.path.join(root, including_dir, name))
    if os.path.isfile(beside):
        return layer_of_path(os.path.relpath(beside, root).replace(os.sep, "/"))
    for pattern, layer in GENERATED:
        if pattern.match(name):
            return layer
    return "unknown"


def is_test_source(rel):
    base = os.path.basename(rel)
    stem = os.path.splitext(base)[0]
    return stem.endswith("_test") or stem.endswith("_fuzzer") or is_test_helper(rel)


def is_test_helper(rel):
    """Helpers kept beside the code their tests use: "<name>_testing.h/.cpp", namespace <folder>::testing."""
    return os.path.splitext(os.path.basename(rel))[0].endswith("_testing")


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        # Build trees (any folder CMake configured) hold generated code, not ours.
        dirnames[:] = sorted(
            d for d in dirnames
            if d not in SKIP_DIRS and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt"))
        )
        for f in sorted(filenames):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")


def app_module(rel):
    """The module of an app/ file ("app/library.cpp" -> "library"); None outside app/ or for tests."""
    if not rel.startswith("app/") or rel.count("/") != 1 or is_test_source(rel):
        return None
    return os.path.splitext(os.path.basename(rel))[0]


def app_include(name, quoted, including_dir, root):
    """The app/ file an include names, relative to the root; None when it names none."""
    if name.startswith("app/"):
        return name
    if quoted:
        beside = os.path.relpath(os.path.normpath(os.path.join(root, including_dir, name)), root).replace(os.sep, "/")
        if beside.startswith("app/") and os.path.isfile(os.path.join(root, beside)):
            return beside
    return None


def app_cycles(edges):
    """One "file:line: ..." text per cycle among app/ modules: the edge that closes it."""
    graph = {}
    for (src, dst), where in sorted(edges.items()):
        graph.setdefault(src, []).append((dst, where))
    problems, state = [], {}

    def visit(module, path):
        state[module] = "open"
        for dst, where in graph.get(module, []):
            if state.get(dst) == "open":
                loop = path[path.index(dst):] + [dst]
                problems.append(f"{where}: closes the include cycle {' -> '.join(loop)} in app/")
            elif dst not in state:
                visit(dst, path + [dst])
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module, [module])
    return problems


def check(root):
    """Returns a list of "file:line: message" texts, one per forbidden include."""
    problems = []
    app_edges = {}  # (module, included module) -> "file:line" of its first include
    for rel in sources(root):
        layer = layer_of_path(rel)
        if layer is None or layer in FREE:
            continue
        allowed = ALLOWED[layer] | {layer}
        if is_test_source(rel):
            allowed = allowed | {"testing"}
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quoted, name = m.group(1) == '"', m.group(2)
                included = app_include(name, quoted, os.path.dirname(rel), root)
                module = app_module(rel)
                if module is not None and included is not None and app_module(included) not in (None, module):
                    other = app_module(included)
                    app_edges.setdefault((module, other), f"{rel}:{number}")
                    if module in APP_TIER and other in APP_TIER and APP_TIER[other] >= APP_TIER[module]:
                        problems.append(f"{rel}:{number}: app/{module} may not include app/{other} (\"{name}\"): "
                                        "it sits at or above it in app/'s order (tools/check_layering.py APP_ORDER)")
                if not is_test_source(rel) and is_test_helper(name):
                    problems.append(f"{rel}:{number}: includes \"{name}\": only tests include test helpers")
                    continue
                target = layer_of_include(name, quoted, os.path.dirname(rel), root)
                if target is None or target in allowed:
                    continue
                if target == "unknown":
                    problems.append(f"{rel}:{number}: includes \"{name}\", which is neither in the tree nor a "
                                    "known generated header (tools/check_layering.py GENERATED)")
                elif target == "testing":
                    problems.append(f"{rel}:{number}: includes \"{name}\": only tests, fuzzers, testing/ "
                                    "and bench/ may include testing/")
                else:
                    problems.append(f"{rel}:{number}: {layer} may not include {target} (\"{name}\")")
    # Cycles the tiers cannot see (a module not in APP_ORDER); a cycle of listed modules is reported above.
    unlisted = {e: w for e, w in app_edges.items() if e[0] not in APP_TIER or e[1] not in APP_TIER}
    listed = {e: w for e, w in app_edges.items() if e not in unlisted}
    problems += [p for p in app_cycles({**listed, **unlisted}) if p.split(":", 1)[0] in
                 {w.split(":", 1)[0] for w in unlisted.values()}]
    return problems


def self_test():
    cases = {
        # path: (contents, expected number of problems)
        "backend/base/result.h": ('#include <string>\n#include "base/result.h"\n', 0),
        "backend/utils/http.h": ('#include "base/result.h"\n#include "vapormesh/cdn.h"\n', 1),
        "backend/vapormesh/cdn.h": ('#include "utils/http.h"\n#include "steammessages_base.pb.h"\n', 0),
        "backend/vapormesh/protocol/msg.h": ('#  include "steam/session.h"\n', 1),
        "backend/steam/session.h": ('#include "vapormesh/cdn.h"\n#include "game/manager.h"\n', 1),
        "backend/game/manager.h": ('#include "utils/http.h"\n#include "enums.pb.h"\n', 1),
        "backend/game/manager.cpp": ('#include "testing/tls/test_pki.h"\n#include "app/app.h"\n', 2),
        "backend/game/manager_test.cpp": ('#include "testing/tls/test_pki.h"\n#include "steam/x.h"\n', 1),
        "backend/game/swap.cpp": ('#include "../steam/library.h"\n#include "../game/manager.h"\n', 1),
        "backend/game/text_fuzzer.cpp": ('#include "testing/http/fake.h"\n', 0),
        "backend/game/tree_testing.h": ('#include "testing/support/temp_dir.h"\n#include "game/manager.h"\n', 0),
        "backend/game/dedupe.cpp": ('#include "game/tree_testing.h"\n', 1),
        "backend/game/dedupe_test.cpp": ('#include "game/tree_testing.h"\n', 0),
        "backend/discord/presence.cpp": ('#include "presence.h"\n#include "game/manager.h"\n', 1),
        "backend/discord/presence.h": ('#include <vapormesh/cdn.h>\n', 1),
        "app/app.h": ('#include "steam/session.h"\n#include "shell/window.h"\n', 1),
        "shell/window.cpp": ('#include "app/app.h"\n#include "generated_assets.h"\n', 1),
        "cli/commands.cpp": ('#include "app/app.h"\n#include "shell/window.h"\n#include "steam/session.h"\n', 1),
        "app/operations.cpp": ('#include "cli/commands.h"\n', 1),
        # app/'s own order: an arrow back up, one within a tier, and a cycle through an unlisted module.
        "app/settings.cpp": ('#include "app/settings.h"\n#include "app/swap_session.h"\n', 1),
        "app/library.cpp": ('#include "library.h"\n#include "app/catalogue.h"\n#include "app/install_state.h"\n', 0),
        "app/account.h": ('#include "app/library.h"\n', 1),
        "app/library.h": ('#include "app/settings.h"\n', 0),
        "app/settings.h": ('#include <string>\n', 0),
        "app/swap_session.h": ('#include "app/settings.h"\n', 0),
        "app/catalogue.h": ('#include <string>\n', 0),
        "app/install_state.h": ('#include <string>\n', 0),
        "app/queue.h": ('#include "app/library.h"\n', 0),
        "app/queue.cpp": ('#include "app/queue.h"\n#include "app/poller.h"\n', 1),
        "app/poller.h": ('#include "app/queue.h"\n', 0),
        "app/app_test.cpp": ('#include "app/app.h"\n#include "app/settings.h"\n', 0),
        "bench/app/list_bench.cpp": ('#include "app/app.h"\n', 0),
        "testing/tls/test_pki.h": ('#include "app/app.h"\n', 0),
        "bench/x/bench.cpp": ('#include "testing/tls/test_pki.h"\n', 0),
        "main.cpp": ('#include "shell/window.h"\n#include "cli/cli.h"\n#include "version.h"\n#include "testing/tls/test_pki.h"\n', 1),
    }
    with tempfile.TemporaryDirectory(prefix="kv-layering-") as root:
        for rel, (text, _) in cases.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text)
        # A configured build tree is skipped whatever it holds.
        os.makedirs(os.path.join(root, "build", "gen"))
        open(os.path.join(root, "build", "CMakeCache.txt"), "w").close()
        with open(os.path.join(root, "build", "gen", "x.h"), "w") as f:
            f.write('#include "testing/tls/test_pki.h"\n')
        found = {}
        for p in check(root):
            found.setdefault(p.split(":", 1)[0], []).append(p)
    failed = False
    for rel, (_, expected) in cases.items():
        got = found.pop(rel, [])
        if len(got) != expected:
            failed = True
            print(f"self-test: {rel}: expected {expected} problem(s), got {got}")
    for rel, got in found.items():
        failed = True
        print(f"self-test: unexpected problems in {rel}: {got}")
    print("self-test failed" if failed else "self-test passed")
    return 1 if failed else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layering")
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
