#!/usr/bin/env python3
"""Transcribes Steam schema files from their compact Markdown description into .proto files.

Usage: transcribe_schemas.py INPUT.md [INPUT.md ...] --out DIR [--layout LAYOUT] [--names NAMES]

Run by hand, once per batch of schema files; the .proto files it writes are then committed and are
the source of truth (the build never runs this script).

What it reads, per top-level "# " section of the input:
  - a file line: "<name>.proto": proto2 ..., with the file's imports (every other quoted .proto name
    before "File option") and its file options (optimize_for, cc_generic_services, custom options);
  - field tables (| No. | Field | Type | Default | Use |) under a line that starts with the record's
    backticked full name;
  - compact lines: `Full.Name`: 1 `field` type; 2 `other` repeated type, default 5; ...
    also "(no fields)" and "exchanged; table above" (which only fixes the record's place);
  - enum lines: `Full.Name` (enum): `k_A` = 0, `k_B` = 1
  - extension lines: - of `google.protobuf.FieldOptions`: 50000 `name` type, default x; ...
  - services: a | Method | Input | Output | table, or - `Service`: `Method` (`In` -> `Out`); ...
  - a sentence saying that the records "stand in this order: `A`, `B`, ...".
  - a registry table (| ... | `unit` | "name.proto" | messages | enums | extensions | services |),
    used to place files of the `unified` namespace in DIR/unified and to check the counts.

The bullet notation of the later descriptions is read as well, in sections whose heading ends in
"schemas": a file is named by 'schema file "x.proto"' or a bullet '- "x.proto" (schema file `unit`)';
its imports and options come from the sentences before "Data model" ("It imports ...", "File options:
optimised for speed, no generic services", "the file option `cc_generic_services` (true)", "the file
option `x` ..., which it sets to true"); a heading "Unit records:" switches to that unit's file.
  - `Full.Name`: 1 `f` type default 2; 2 `g` `E` default `k_X`; oneof `o` {3 `a` bool; 4 `b` string}
    (the comma before "default" is optional; "no fields." for an empty record; a trailing ". (note)"
    is dropped);
  - `EnumName`: `k_A` 0, `k_B` 1.
  - 1. `Service.Method` (`In` → `Out`), or the same as a "- " bullet; a method goes to the file that
    defines its input record;
  - "`Svc` carries the service option `opt` set to `v`" / "Service `Svc` ... carries the option `opt`
    with the value `v`": a service option.

Compact and placeholder lines give file order; records known only from tables go after them unless
the layout file moves them. The layout file holds what the prose says in words: where a record
stands, and message, field and file options. Format (one section per registered file name):

    [name.proto]
    first: A, B             move A, B (in this order) to the front of their parent's list
    after X: A, B           move A, B right after X (all of one parent: the file or a message)
    option Msg (opt) = v    message option
    option Msg.field (opt) = v
    file option opt = v     file option (replaces what the file line says about opt)
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass, field as dc_field

SCALARS = {
    "double", "float", "int32", "int64", "uint32", "uint64", "sint32", "sint64",
    "fixed32", "fixed64", "sfixed32", "sfixed64", "bool", "string", "bytes",
}
NAME = r"[A-Za-z_][A-Za-z0-9_]*"
FULL = r"[A-Za-z_][A-Za-z0-9_.]*"

warnings = []


def warn(msg):
    warnings.append(msg)
    print(f"transcribe_schemas: warning: {msg}", file=sys.stderr)


def die(msg):
    print(f"transcribe_schemas: {msg}", file=sys.stderr)
    sys.exit(1)


@dataclass
class Field:
    number: int
    name: str
    label: str  # optional, repeated or required
    type: str  # scalar name or full type name
    default: str | None = None
    oneof: str | None = None
    options: dict = dc_field(default_factory=dict)


@dataclass
class Message:
    full: str
    fields: list = dc_field(default_factory=list)
    defined: bool = False
    anchor: float | None = None  # position in a compact list (file order), if any
    seen: int = 0  # position of first appearance
    options: dict = dc_field(default_factory=dict)

    @property
    def parent(self):
        return self.full.rpartition(".")[0]


@dataclass
class Enum:
    full: str
    values: list  # (name, number)
    seen: int = 0

    @property
    def parent(self):
        return self.full.rpartition(".")[0]


@dataclass
class SchemaFile:
    name: str
    imports: list
    options: dict
    messages: dict = dc_field(default_factory=dict)
    enums: dict = dc_field(default_factory=dict)
    extensions: list = dc_field(default_factory=list)  # (extendee, Field)
    services: dict = dc_field(default_factory=dict)  # name -> [(method, input, output)]
    service_options: dict = dc_field(default_factory=dict)  # name -> {option: value}
    explicit_order: list = dc_field(default_factory=list)
    namespace: str = "protobuf"
    expected: tuple | None = None  # registry counts: messages, enums, extensions, services


# ---- small text helpers -------------------------------------------------------------------------


def split_outside(text, sep):
    """Splits on sep where it is not inside double quotes or backticks."""
    parts, cur, quote, depth = [], [], None, 0
    i = 0
    while i < len(text):
        c = text[i]
        if quote:
            if c == "\\" and quote == '"' and i + 1 < len(text):
                cur.append(text[i : i + 2])
                i += 2
                continue
            if c == quote:
                quote = None
        elif c in "\"`":
            quote = c
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i):
            parts.append("".join(cur))
            cur = []
            i += len(sep)
            continue
        cur.append(c)
        i += 1
    parts.append("".join(cur))
    return [p.strip() for p in parts]


def parse_type(text):
    """'repeated `A.B`' -> ('repeated', 'A.B'); 'uint32' -> ('optional', 'uint32')."""
    m = re.fullmatch(rf"(?:(repeated|required) )?(?:`({FULL})`|(\w+))", text.strip())
    if not m:
        return None
    label = m.group(1) or "optional"
    if m.group(2):
        return label, m.group(2)
    if m.group(3) in SCALARS:
        return label, m.group(3)
    return None


def parse_default(text):
    text = text.strip()
    m = re.fullmatch(rf"`({NAME})`", text)
    if m:  # an enum value name
        text = m.group(1)
    if not text:
        return None
    if text.startswith('"'):
        if not (len(text) >= 2 and text.endswith('"')):
            return None
    elif not re.fullmatch(r"-?[\w.+]+", text):
        return None
    return text


FIELD_RE = re.compile(
    rf"(\d+) `({NAME})` ((?:(?:repeated|required) )?(?:`{FULL}`|\w+))(?:,? default (.+))?$")


def parse_field(text, oneof=None):
    m = FIELD_RE.fullmatch(text.strip())
    if not m:
        return None
    typ = parse_type(m.group(3))
    if typ is None:
        return None
    default = None
    if m.group(4) is not None:
        default = parse_default(m.group(4))
        if default is None:
            return None
    return Field(int(m.group(1)), m.group(2), typ[0], typ[1], default, oneof)


def parse_field_list(text):
    """The fields of a compact line; None when it is not one."""
    text = re.sub(r"\.\s+\(.*\)\.?$", "", text.strip())  # a note after the fields
    if text.endswith("."):
        text = text[:-1]
    fields = []
    for item in split_outside(text, "; "):
        om = re.fullmatch(rf"oneof `({NAME})`: (.*)", item)
        bm = re.fullmatch(rf"oneof `({NAME})` \{{(.*)\}}", item)
        if om or bm:
            members = split_outside(om.group(2), " | ") if om else split_outside(bm.group(2), "; ")
            for member in members:
                f = parse_field(member, (om or bm).group(1))
                if f is None:
                    return None
                fields.append(f)
            continue
        f = parse_field(item)
        if f is None:
            return None
        fields.append(f)
    return fields


def table_cells(line):
    cells = line.strip().strip("|").split("|")
    return [c.strip() for c in cells]


def first_backticked(line):
    m = re.match(rf"^\W*?`({FULL})`", line)
    return m.group(1) if m else None


def parse_file_options(text):
    """Options named in the 'File option(s)' sentence of a file line."""
    m = re.search(r"File options?\b(.*?)(?:\.(?=\s|$)|$)", text)
    if not m:
        return {}
    sentence = m.group(1)
    options = {}
    om = re.search(r"optimi[sz]\w*[`\s=_for]*`?(SPEED|CODE_SIZE|LITE_RUNTIME|speed|code size)", sentence)
    if om:
        options["optimize_for"] = om.group(1).upper().replace(" ", "_")
    gm = re.search(r"(?:cc_)?generic[ _]services`?\s*(?:=\s*)?`?(true|false|on|off)", sentence)
    if gm:
        options["cc_generic_services"] = "true" if gm.group(1) in ("true", "on") else "false"
    for cm in re.finditer(r"`(\w+)`[^;]*?(?:set to|=)\s*`?(true|false|-?\d+|\"[^\"]*\")`?", sentence):
        if cm.group(1) not in ("optimize_for", "cc_generic_services"):
            options[f"({cm.group(1)})"] = cm.group(2)
    return options


# ---- reading the input --------------------------------------------------------------------------

FILE_DEF = re.compile(r'"([\w./-]+\.proto)"\s*[:,]\s*proto2\b')
FILE_REF = re.compile(r'[Ss]chema file "([\w./-]+\.proto)"')
QUOTED_PROTO = re.compile(r'"([\w./-]+\.proto)"')
ENUM_LINE = re.compile(rf"`({FULL})` \(enum\): (.*)$")
EXT_LINE = re.compile(rf"^[-*]\s+of `({FULL})`: (.*)$")
SERVICE_LINE = re.compile(rf"^[-*]\s+`({NAME})`: (`{NAME}` \(`{FULL}` → `{FULL}`\).*)$")
METHOD = re.compile(rf"`({NAME})` \(`({FULL})` → `({FULL})`\)")
COMPACT = re.compile(rf"`({FULL})`: (\d+ `.*|\(no fields\).*|no fields\.?$|exchanged; table above.*)$")
ENUM_BULLET = re.compile(rf"^[-*]\s+`({FULL})`: (`{NAME}` -?\d+(?:[,.]|$).*)$")
METHOD_BULLET = re.compile(rf"^(?:[-*]|\d+\.)\s+`({NAME})\.({NAME})` \(`({FULL})` → `({FULL})`\)")
SCHEMA_FILE = re.compile(r'[Ss]chema file "([\w./-]+\.proto)"|^[-*]\s+"([\w./-]+\.proto)"(?: \(schema file `|:)')
SERVICE_OPTION = re.compile(
    rf"`({NAME})` carries the service option `({NAME})` set to `({NAME})`"
    rf"|Service `({NAME})`.*?carries the option `({NAME})` with the value `({NAME})`")
REGISTRY_ROW = re.compile(
    r'^\|\s*`(\w+)` \d+\s*\|\s*`(\w+)`\s*\|\s*"([^"]+)"\s*\|\s*(\d+)\s*\|\s*(\d+)\s*\|\s*(\d+)\s*\|\s*(\d+)\s*\|')
ORDER_SENTENCE = re.compile(r"\bstand (?:in )?[\w ,]*?\b(?:this|the) order\b")


class Reader:
    def __init__(self):
        self.files = {}
        self.registry = {}  # name -> (namespace, counts)
        self.units = {}  # unit -> file name
        self.pos = 0

    def tick(self):
        self.pos += 1
        return self.pos

    def message(self, sf, full):
        msg = sf.messages.get(full)
        if msg is None:
            msg = Message(full, seen=self.tick())
            sf.messages[full] = msg
        return msg

    def define_fields(self, sf, full, fields, where):
        msg = self.message(sf, full)
        if msg.defined and fields:
            if [(f.number, f.name) for f in msg.fields] != [(f.number, f.name) for f in fields]:
                warn(f"{where}: {full} defined twice with different fields")
            return msg
        if fields or not msg.defined:
            msg.fields = fields
        msg.defined = True
        return msg

    def anchor(self, sf, full):
        """Fixes the file-order place of a record and, if still open, of its parents."""
        msg = self.message(sf, full)
        if msg.anchor is None:
            msg.anchor = self.tick()
        parent = msg.parent
        while parent:
            p = self.message(sf, parent)
            if p.anchor is None:
                p.anchor = msg.anchor - 0.5
            parent = p.parent

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        sections, cur = [], []
        for line in lines:
            if line.startswith("# ") and cur:
                sections.append(cur)
                cur = []
            cur.append(line)
        sections.append(cur)
        for lines in sections:
            for line in lines:
                m = REGISTRY_ROW.match(line)
                if m:
                    counts = tuple(int(m.group(i)) for i in range(4, 8))
                    self.registry[m.group(3)] = (m.group(1), counts)
                    self.units[m.group(2)] = m.group(3)
        for lines in sections:
            self.read_section(lines, path)

    def read_section(self, lines, path):
        current = None
        last_text = ""  # the latest non-table line
        # The later, bullet-style descriptions name their files in words, never as '"x.proto": proto2'.
        bullets = lines[0].rstrip().endswith("schemas") and not any(FILE_DEF.search(x) for x in lines)
        preamble = True  # before "Data model": where imports and file options are told in words
        section_files = []
        i = 0
        while i < len(lines):
            line = lines[i].strip()
            where = f"{os.path.basename(path)}:{i + 1}"
            i += 1
            if not line:
                continue
            if line.startswith("|"):
                cells = table_cells(line)
                header = [c.lower() for c in cells]
                rows = []
                while i < len(lines) and lines[i].strip().startswith("|"):
                    rows.append(table_cells(lines[i]))
                    i += 1
                rows = [r for r in rows if not all(re.fullmatch(r":?-+:?", c) for c in r if c)]
                if current is None:
                    continue
                if header[:4] == ["no.", "field", "type", "default"]:
                    self.read_field_table(current, last_text, rows, where)
                elif header[:3] == ["method", "input", "output"]:
                    self.read_service_table(current, last_text, rows, where)
                continue
            last_text = line
            if line.startswith("**Data model"):
                preamble = False

            if bullets:
                m = SCHEMA_FILE.search(line)
                name = m and (m.group(1) or m.group(2))
                if name and name not in self.files and name in self.registry and preamble \
                        and not FILE_DEF.search(line):
                    current = self.define_worded_file(name, line)
                    section_files.append(current)
                    continue
                if current is not None and preamble and current in section_files:
                    # "Each imports ..." speaks of every file of the description.
                    for sf in section_files if re.search(r"\bEach imports\b", line) else [current]:
                        self.read_worded_options(sf, line)
                m = re.fullmatch(r"(\w+) records:", line)
                if m and m.group(1).lower() in self.units:
                    current = self.files.get(self.units[m.group(1).lower()], current)
                    continue

            m = FILE_DEF.search(line)
            if m:
                sf = self.define_file(m.group(1), line, where)
                if current is None:
                    current = sf
                continue
            m = FILE_REF.search(line)
            if m and m.group(1) in self.files:
                current = self.files[m.group(1)]
                continue
            if current is None:
                continue
            named = [n for n in dict.fromkeys(QUOTED_PROTO.findall(line)) if n in self.files]
            if line.endswith(":") and len(named) == 1:
                current = self.files[named[0]]
                continue

            m = ENUM_LINE.search(line)
            if m:
                values = [(n, int(v)) for n, v in re.findall(rf"`({NAME})` = (-?\d+)", m.group(2))]
                if m.group(1) in current.enums:
                    warn(f"{where}: enum {m.group(1)} defined twice")
                current.enums[m.group(1)] = Enum(m.group(1), values, seen=self.tick())
                continue
            m = EXT_LINE.match(line)
            if m:
                fields = parse_field_list(m.group(2))
                if fields is None:
                    warn(f"{where}: cannot read extensions: {line}")
                    continue
                current.extensions += [(m.group(1), f) for f in fields]
                continue
            m = SERVICE_LINE.match(line)
            if m:
                current.services[m.group(1)] = METHOD.findall(m.group(2))
                continue
            m = METHOD_BULLET.match(line)
            if m:
                service, method, inp, outp = m.groups()
                owner = next((f for f in section_files if inp in f.messages), current)
                owner.services.setdefault(service, []).append((method, inp, outp))
                continue
            m = SERVICE_OPTION.search(line)
            if m:
                g = m.groups()
                service, opt, value = g[0:3] if g[0] else g[3:6]
                current.service_options.setdefault(service, {})[f"({opt})"] = value
            m = ENUM_BULLET.match(line) if bullets else None
            if m:
                body = re.split(r"\.(?=\s|$)", m.group(2))[0]
                values = [(n, int(v)) for n, v in re.findall(rf"`({NAME})` (-?\d+)", body)]
                if m.group(1) in current.enums:
                    warn(f"{where}: enum {m.group(1)} defined twice")
                current.enums[m.group(1)] = Enum(m.group(1), values, seen=self.tick())
                continue
            m = ORDER_SENTENCE.search(line)
            if m:
                names = []
                for tok in re.finditer(r"`([^`]*)`|;|\.(?=\s|$)", line[m.end():]):
                    if tok.group(1) is None:
                        break
                    names.append(tok.group(1))
                if len(names) >= 2:
                    current.explicit_order = names
                continue
            m = COMPACT.search(line)
            if m:
                full, body = m.group(1), m.group(2)
                if body.startswith("exchanged"):
                    self.anchor(current, full)
                    continue
                if body.startswith(("(no fields)", "no fields")):
                    self.define_fields(current, full, [], where)
                    self.anchor(current, full)
                    continue
                fields = parse_field_list(body)
                if fields is None:
                    warn(f"{where}: cannot read fields of {full}: {body}")
                    continue
                self.define_fields(current, full, fields, where)
                self.anchor(current, full)
                continue
            # A record that is only described ("... No fields.") still has to exist.
            full = first_backticked(line)
            if full and re.search(r"\b[Nn]o fields\b|\bhas no fields\b", line) and line.startswith("`"):
                if not self.message(current, full).defined:
                    self.define_fields(current, full, [], where)

    def define_file(self, name, line, where):
        if name in self.files:
            warn(f"{where}: file {name} described twice")
            return self.files[name]
        head = line.split("File option")[0]
        imports = [n for n in dict.fromkeys(QUOTED_PROTO.findall(head)) if n != name]
        sf = SchemaFile(name, imports, parse_file_options(line))
        self.files[name] = sf
        return sf

    def define_worded_file(self, name, line):
        sf = SchemaFile(name, [], {})
        self.files[name] = sf
        self.read_worded_options(sf, line)
        return sf

    def read_worded_options(self, sf, line):
        """Imports and file options that a description gives in words."""
        m = re.search(r"\b[Ii]mports\b(.*)", line)
        if m and not line.startswith("No imports"):
            # Only the names right after "imports", up to the end of that sentence.
            sentence = re.split(r"\.(?=\s|$)", m.group(1))[0]
            for name in QUOTED_PROTO.findall(sentence):
                if name != sf.name and name not in sf.imports:
                    sf.imports.append(name)
        if re.search(r"optimi[sz]ed for speed", line):
            sf.options["optimize_for"] = "SPEED"
        if re.search(r"\bno generic services\b", line):
            sf.options["cc_generic_services"] = "false"
        if re.search(r"\bgeneric services on\b", line):
            sf.options["cc_generic_services"] = "true"
        m = re.search(r"file option `cc_generic_services` \((true|false)\)", line)
        if m:
            sf.options["cc_generic_services"] = m.group(1)
        for m in re.finditer(r"file option `(\w+)`[^;]*?\bsets to (true|false)", line):
            sf.options[f"({m.group(1)})"] = m.group(2)

    def read_field_table(self, sf, title, rows, where):
        full = first_backticked(title)
        if not full:
            warn(f"{where}: field table without a record name")
            return
        fields = []
        for row in rows:
            if len(row) < 4:
                warn(f"{where}: short row in {full}")
                return
            num, name, typ, default = row[:4]
            nm = re.fullmatch(rf"`({NAME})`", name)
            oneof = None
            om = re.fullmatch(rf"(.*), in oneof `({NAME})`", typ)
            if om:
                typ, oneof = om.group(1), om.group(2)
            t = parse_type(typ)
            d = parse_default(default) if default else None
            if not (num.isdigit() and nm and t) or (default and d is None):
                warn(f"{where}: cannot read row {row[:4]} of {full}")
                return
            fields.append(Field(int(num), nm.group(1), t[0], t[1], d, oneof))
        self.define_fields(sf, full, fields, where)

    def read_service_table(self, sf, title, rows, where):
        service = first_backticked(re.sub(r"^\W*\*[^*]*\*:?\s*", "", title)) or first_backticked(title)
        methods = []
        for row in rows:
            cells = [re.fullmatch(rf"`({FULL})`", c) for c in row[:3]]
            if not all(cells):
                warn(f"{where}: cannot read method row {row}")
                return
            methods.append(tuple(c.group(1) for c in cells))
        sf.services[service] = methods


# ---- layout file --------------------------------------------------------------------------------


def read_layout(path, files):
    moves, current = {}, None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = f"{path}:{lineno}"
            m = re.fullmatch(r"\[([\w./-]+\.proto)\]", line)
            if m:
                current = files.get(m.group(1))
                if current is None:
                    die(f"{where}: {m.group(1)} is not described in the input")
                moves.setdefault(current.name, [])
                continue
            if current is None:
                die(f"{where}: entry before any [file] section")
            m = re.fullmatch(rf"(first|after ({FULL})):\s*(.+)", line)
            if m:
                names = [n.strip() for n in m.group(3).split(",")]
                moves[current.name].append((m.group(2), names, where))
                continue
            m = re.fullmatch(rf"option ({FULL}) (\(\w+\)|\w+) = (\S+)", line)
            if m:
                target, opt, value = m.groups()
                if target in current.messages:
                    current.messages[target].options[opt] = value
                else:
                    msg_name, _, field_name = target.rpartition(".")
                    msg = current.messages.get(msg_name)
                    fld = next((x for x in msg.fields if x.name == field_name), None) if msg else None
                    if fld is None:
                        die(f"{where}: no record or field {target}")
                    fld.options[opt] = value
                continue
            m = re.fullmatch(r"file option (\(\w+\)|\w+) = (\S+)", line)
            if m:
                current.options[m.group(1)] = m.group(2)
                continue
            die(f"{where}: cannot read {line!r}")
    return moves


# ---- ordering -----------------------------------------------------------------------------------


def children(sf, parent):
    return [m for m in sf.messages.values() if m.parent == parent]


def order_messages(sf, moves):
    """Returns {parent: [full names in declaration order]} for the file and every record."""
    order = {}
    parents = {""} | set(sf.messages)
    explicit = [n for n in sf.explicit_order]
    for parent in parents:
        kids = children(sf, parent)
        if explicit:
            listed = [n for n in explicit if n.rpartition(".")[0] == parent]
            missing = {k.full for k in kids} - set(listed)
            unknown = set(listed) - {k.full for k in kids}
            if missing or unknown:
                die(f"{sf.name}: order sentence does not match the records under {parent or 'the file'}: "
                    f"missing {sorted(missing)}, unknown {sorted(unknown)}")
            order[parent] = listed
            continue
        anchored = sorted((k for k in kids if k.anchor is not None), key=lambda k: k.anchor)
        floating = sorted((k for k in kids if k.anchor is None), key=lambda k: k.seen)
        order[parent] = [k.full for k in anchored + floating]
    for after, names, where in moves.get(sf.name, []):
        parent = names[0].rpartition(".")[0]
        seq = order.get(parent)
        if seq is None or any(n not in seq for n in names) or (after and after not in seq):
            die(f"{where}: records not found under one parent: {after} {names}")
        if after in names:
            die(f"{where}: {after} cannot move after itself")
        for n in names:
            seq.remove(n)
        at = 0 if after is None else seq.index(after) + 1
        seq[at:at] = names
    return order


# ---- checks -------------------------------------------------------------------------------------


def check(files, registry):
    for sf in files.values():
        for msg in sf.messages.values():
            if not msg.defined:
                warn(f"{sf.name}: record {msg.full} is placed but never defined")
            if msg.parent and msg.parent not in sf.messages:
                die(f"{sf.name}: {msg.full} has no parent record")
            numbers = [f.number for f in msg.fields]
            names = [f.name for f in msg.fields]
            if len(set(numbers)) != len(numbers) or len(set(names)) != len(names):
                die(f"{sf.name}: {msg.full} repeats a field number or name")
        for en in sf.enums.values():
            if en.parent and en.parent not in sf.messages:
                die(f"{sf.name}: enum {en.full} has no parent record")
        known = set(sf.messages) | set(sf.enums)
        for imp in sf.imports:
            if imp in files:
                known |= set(files[imp].messages) | set(files[imp].enums)
        types = [f.type for m in sf.messages.values() for f in m.fields]
        types += [f.type for _, f in sf.extensions]
        types += [t for ms in sf.services.values() for _, a, b in ms for t in (a, b)]
        for t in types:
            if t not in SCALARS and t not in known and not t.startswith("google.protobuf."):
                warn(f"{sf.name}: type {t} is not defined here or in a read import")
        if sf.name in registry:
            expected = registry[sf.name][1]
            got = (len(sf.messages), len(sf.enums), len(sf.extensions), len(sf.services))
            if got != expected:
                warn(f"{sf.name}: counts (messages, enums, extensions, services) {got}, registry says {expected}")


# ---- writing ------------------------------------------------------------------------------------


def qualify(t):
    return t if t in SCALARS else "." + t


def field_options(f):
    opts = []
    if f.default is not None:
        opts.append(f"default = {f.default}")
    opts += [f"{k} = {v}" for k, v in f.options.items()]
    return f" [{', '.join(opts)}]" if opts else ""


def write_fields(out, fields, indent):
    emitted = set()
    for f in fields:
        if f.oneof:
            if f.oneof in emitted:
                continue
            emitted.add(f.oneof)
            members = [x for x in fields if x.oneof == f.oneof]
            out.append(f"{indent}oneof {f.oneof} {{")
            for x in members:
                out.append(f"{indent}  {qualify(x.type)} {x.name} = {x.number}{field_options(x)};")
            out.append(f"{indent}}}")
            continue
        out.append(f"{indent}{f.label} {qualify(f.type)} {f.name} = {f.number}{field_options(f)};")


def write_enum(out, en, indent):
    out.append(f"{indent}enum {en.full.rpartition('.')[2]} {{")
    for name, number in en.values:
        out.append(f"{indent}  {name} = {number};")
    out.append(f"{indent}}}")


def write_message(out, sf, order, full, indent):
    msg = sf.messages[full]
    out.append(f"{indent}message {full.rpartition('.')[2]} {{")
    inner = indent + "  "
    for k, v in msg.options.items():
        out.append(f"{inner}option {k} = {v};")
    for child in order[full]:
        write_message(out, sf, order, child, inner)
    for en in sorted((e for e in sf.enums.values() if e.parent == full), key=lambda e: e.seen):
        write_enum(out, en, inner)
    write_fields(out, msg.fields, inner)
    out.append(f"{indent}}}")


def write_file(sf, order, tool):
    out = [f"// Written once by {tool}; this file is the source of truth.", 'syntax = "proto2";', ""]
    for imp in sf.imports:
        out.append(f'import "{imp}";')
    if sf.imports:
        out.append("")
    for k in ("optimize_for", "cc_generic_services"):
        if k in sf.options:
            out.append(f"option {k} = {sf.options[k]};")
    for k, v in sf.options.items():
        if k.startswith("("):
            out.append(f"option {k} = {v};")
    if sf.options:
        out.append("")
    last = None
    for extendee, f in sf.extensions:
        if extendee != last:
            if last is not None:
                out += ["}", ""]
            out.append(f"extend {qualify(extendee)} {{")
            last = extendee
        out.append(f"  {f.label} {qualify(f.type)} {f.name} = {f.number}{field_options(f)};")
    if last is not None:
        out += ["}", ""]
    for en in sorted((e for e in sf.enums.values() if not e.parent), key=lambda e: e.seen):
        write_enum(out, en, "")
        out.append("")
    for full in order[""]:
        write_message(out, sf, order, full, "")
        out.append("")
    for name, methods in sf.services.items():
        out.append(f"service {name} {{")
        for k, v in sf.service_options.get(name, {}).items():
            out.append(f"  option {k} = {v};")
        for method, inp, outp in methods:
            out.append(f"  rpc {method} ({qualify(inp)}) returns ({qualify(outp)});")
        out += ["}", ""]
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out) + "\n"


def names_of(sf):
    rows = [("message", m) for m in sf.messages] + [("enum", e) for e in sf.enums]
    rows += [("extension", f.name) for _, f in sf.extensions] + [("service", s) for s in sf.services]
    return [f"{sf.name}\t{kind}\t{name}" for kind, name in rows]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("--out", required=True, help="folder for the .proto files (unified ones go in unified/)")
    ap.add_argument("--layout", help="placements and options that the input gives in words")
    ap.add_argument("--names", help="also write every registered full name, one per line, to this file")
    args = ap.parse_args()

    reader = Reader()
    for path in args.inputs:
        reader.read(path)
    if not reader.files:
        die("no schema file found in the input")
    moves = read_layout(args.layout, reader.files) if args.layout else {}
    check(reader.files, reader.registry)

    tool = "tools/" + os.path.basename(sys.argv[0])
    names = []
    for sf in reader.files.values():
        order = order_messages(sf, moves)
        namespace = reader.registry.get(sf.name, ("protobuf",))[0]
        folder = os.path.join(args.out, "unified") if namespace == "unified" else args.out
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, sf.name), "w", encoding="utf-8") as f:
            f.write(write_file(sf, order, tool))
        names += names_of(sf)
        print(f"{os.path.join(folder, sf.name)}: {len(sf.messages)} messages, {len(sf.enums)} enums, "
              f"{len(sf.extensions)} extensions, {len(sf.services)} services")
    if args.names:
        with open(args.names, "w", encoding="utf-8") as f:
            f.write("# registered file, kind, full name\n" + "\n".join(names) + "\n")
    if warnings:
        print(f"transcribe_schemas: {len(warnings)} warning(s)", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
