#!/usr/bin/env python3
"""One-off transcriber: turns the written-out Steam enumeration lists into enums.tsv.

Usage: transcribe_enums.py INPUT.md OUTPUT.tsv

INPUT is the Markdown text that lists the nineteen steamlang enumerations. The
lists are compact and easy to misread by hand, so everything is checked before
anything is written: per-enumeration name counts against the summary table,
strictly increasing message types, unique names and values per enumeration, and
every "`EX_Name` (value)", "`EX_Name` = value" and "| value | `EMsg_Name` |"
that the prose mentions against the transcribed values. Any mismatch is fatal.

The output has one line per named value, "enum<TAB>value<TAB>value name", in
order of declaration; the build generates the C++ code from it.
"""

import re
import sys

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


class TranscribeError(Exception):
    pass


def die(msg):
    raise TranscribeError(msg)


def region(lines):
    """Lines from the summary table's header to the next top-level heading."""
    start = None
    for i, line in enumerate(lines):
        if re.match(r"^\|\s*Enumeration\s*\|\s*Names\s*\|\s*Kind\s*\|", line):
            start = i
            break
    if start is None:
        die("summary table (| Enumeration | Names | Kind |) not found")
    # The section heading sits above the table; keep the prose above it too, up to that heading.
    head = start
    while head > 0 and not lines[head - 1].startswith("# "):
        head -= 1
    end = len(lines)
    for i in range(start + 1, len(lines)):
        if lines[i].startswith("# "):
            end = i
            break
    return lines[head:end]


def parse_summary(lines):
    counts = {}
    order = []
    for line in lines:
        m = re.match(r"^\|\s*`(E[A-Za-z0-9]+)`\s*\|\s*(\d+)\s*\|\s*(plain|flags)\s*\|", line)
        if m:
            name, n = m.group(1), int(m.group(2))
            if name in counts:
                die(f"summary table lists {name} twice")
            counts[name] = n
            order.append(name)
    if not counts:
        die("summary table has no rows")
    return order, counts


def parse_small(lines):
    """Bullets of the form: - `EX` (N names): `EX_A` = 0, `EX_B` = 1, ... ."""
    tables = {}
    for line in lines:
        m = re.match(r"^- `(E[A-Za-z0-9]+)` \((\d+) names?\): (.*)$", line)
        if not m:
            continue
        enum, declared, body = m.group(1), int(m.group(2)), m.group(3).strip()
        if not body.endswith("."):
            die(f"{enum}: list does not end with '.'")
        body = body[:-1]
        entries = []
        for item in body.split(","):
            item = item.strip()
            im = re.fullmatch(r"`([A-Za-z0-9_]+)` = (-?\d+)", item)
            if not im:
                die(f"{enum}: cannot read item {item!r}")
            full, value = im.group(1), int(im.group(2))
            prefix = enum + "_"
            if not full.startswith(prefix):
                die(f"{enum}: {full} lacks the prefix {prefix}")
            entries.append((value, full[len(prefix):]))
        if len(entries) != declared:
            die(f"{enum}: heading says {declared} names, list has {len(entries)}")
        if enum in tables:
            die(f"{enum} listed twice")
        tables[enum] = entries
    return tables


def parse_result(lines):
    """The heading line `EResult` (N names). Every value from A to B has a name except X ...,
    then one comma-separated paragraph of value names in ascending order."""
    for i, line in enumerate(lines):
        m = re.match(r"^`EResult` \((\d+) names\)\.(.*)$", line)
        if not m:
            continue
        declared, rest = int(m.group(1)), m.group(2)
        rm = re.search(r"from (\d+) to (\d+)", rest)
        if not rm:
            die("EResult: value range not found in its heading")
        lo, hi = int(rm.group(1)), int(rm.group(2))
        skipped = set()
        sm = re.search(r"except ([\d, and]+?)(?:,? which| \(|\.)", rest)
        if sm:
            skipped = {int(x) for x in re.findall(r"\d+", sm.group(1))}
        # The list is the next non-empty line.
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        if j == len(lines):
            die("EResult: list missing")
        body = lines[j].strip()
        if not body.endswith("."):
            die("EResult: list does not end with '.'")
        names = [n.strip() for n in body[:-1].split(",")]
        values = [v for v in range(lo, hi + 1) if v not in skipped]
        if len(names) != len(values):
            die(f"EResult: {len(names)} names for {len(values)} values ({lo}..{hi} without {sorted(skipped)})")
        if len(names) != declared:
            die(f"EResult: heading says {declared} names, list has {len(names)}")
        return list(zip(values, names))
    die("EResult list not found")


def parse_msg(lines):
    """`EMsg` (N names, values A to B). then bullets '- [v] Name, Name, [v] Name, ...;'."""
    for i, line in enumerate(lines):
        m = re.match(r"^`EMsg` \((\d+) names, values (-?\d+) to (-?\d+)\)\.", line)
        if not m:
            continue
        declared, lo, hi = int(m.group(1)), int(m.group(2)), int(m.group(3))
        entries = []
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        value = None
        last_seen_end = False
        while j < len(lines) and lines[j].startswith("- ["):
            if last_seen_end:
                die("EMsg: list continues after its final '.'")
            body = lines[j][2:].rstrip()
            if body.endswith(";"):
                body = body[:-1]
            elif body.endswith("."):
                body = body[:-1]
                last_seen_end = True
            else:
                die(f"EMsg: line {body[:40]!r} ends with neither ';' nor '.'")
            for item in body.split(","):
                item = item.strip()
                im = re.fullmatch(r"(?:\[(-?\d+)\] )?([A-Za-z0-9_]+)", item)
                if not im:
                    die(f"EMsg: cannot read item {item!r}")
                if im.group(1) is not None:
                    given = int(im.group(1))
                    if value is not None and given <= value:
                        die(f"EMsg: [{given}] {im.group(2)} does not increase on {value}")
                    value = given
                elif value is None:
                    die("EMsg: first name has no value")
                else:
                    value += 1
                entries.append((value, im.group(2)))
            j += 1
        if not last_seen_end:
            die("EMsg: list does not end with '.'")
        if len(entries) != declared:
            die(f"EMsg: heading says {declared} names, list has {len(entries)}")
        if entries[0][0] != lo or entries[-1][0] != hi:
            die(f"EMsg: values run {entries[0][0]}..{entries[-1][0]}, heading says {lo}..{hi}")
        return entries
    die("EMsg list not found")


def validate(enum, entries):
    names, values = set(), set()
    for value, name in entries:
        if not IDENT.match(name):
            die(f"{enum}: {name!r} is not an identifier")
        if not INT32_MIN <= value <= INT32_MAX:
            die(f"{enum}_{name}: {value} is outside 32 bits")
        if name in names:
            die(f"{enum}: name {name} appears twice")
        if value in values:
            die(f"{enum}: value {value} appears twice")
        names.add(name)
        values.add(value)


def cross_check(lines, tables):
    """Every value that the prose attaches to a constant must match the transcription."""
    by_full = {}
    for enum, entries in tables.items():
        for value, name in entries:
            by_full[f"{enum}_{name}"] = value
    enums = sorted(tables, key=len, reverse=True)
    patterns = [
        re.compile(r"`(E[A-Za-z0-9]+_[A-Za-z0-9_]+)` \((-?\d+)\)"),
        re.compile(r"`(E[A-Za-z0-9]+_[A-Za-z0-9_]+)` = (-?\d+)"),
    ]
    row = re.compile(r"^\|\s*(-?\d+)\s*\|\s*`(EMsg_[A-Za-z0-9_]+)`\s*\|")
    checked = 0
    for line in lines:
        found = [(m.group(1), int(m.group(2))) for p in patterns for m in p.finditer(line)]
        rm = row.match(line)
        if rm:
            found.append((rm.group(2), int(rm.group(1))))
        for full, value in found:
            if not any(full.startswith(e + "_") for e in enums):
                die(f"{full} = {value} is mentioned, but no enumeration has that prefix")
            if full not in by_full:
                die(f"{full} = {value} is mentioned, but not in the transcribed lists")
            if by_full[full] != value:
                die(f"{full} is mentioned as {value}, transcribed as {by_full[full]}")
            checked += 1
    return checked


def transcribe(text):
    lines = region(text.splitlines())
    order, counts = parse_summary(lines)
    tables = parse_small(lines)
    for enum in ("EResult", "EMsg"):
        if enum in tables:
            die(f"{enum} unexpectedly written as a short list")
    tables["EResult"] = parse_result(lines)
    tables["EMsg"] = parse_msg(lines)

    if set(tables) != set(counts):
        die(f"enumerations listed {sorted(tables)} differ from the summary table {sorted(counts)}")
    for enum in order:
        validate(enum, tables[enum])
        if len(tables[enum]) != counts[enum]:
            die(f"{enum}: summary table says {counts[enum]} names, transcribed {len(tables[enum])}")
    checked = cross_check(lines, tables)
    return order, tables, checked


def main(argv):
    if len(argv) != 3:
        print("usage: transcribe_enums.py INPUT.md OUTPUT.tsv", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        order, tables, checked = transcribe(text)
    except TranscribeError as e:
        print(f"transcribe_enums: {e}", file=sys.stderr)
        return 1
    out = [
        "# Steam's steamlang enumerations: enum, value, value name; one line per named value in order of",
        "# declaration. The constant is enum + '_' + value name. Source of the generated enums.h/enums.cpp.",
    ]
    for enum in order:
        for value, name in tables[enum]:
            out.append(f"{enum}\t{value}\t{name}")
    with open(argv[2], "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")
    total = sum(len(t) for t in tables.values())
    print(f"transcribe_enums: {len(order)} enumerations, {total} names, {checked} mentions cross-checked")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
