#!/usr/bin/env python3
"""Writes docs/commands.md, the reference of every command a page (or `brimlet call`) may call, from the command
table (src/commands/command_table.cpp: names, serving area, kind) and the arguments each body declares with the keys
of its records, as printed by the brimlet_command_list program of a build, and the notes of
src/commands/reference/notes.json: what a command does, what it answers (in words, and as a shape the
CommandReference tests compare with what each example answers), and what its example answers on a fresh instance
(the CommandReference tests run every example and hold the page to that).

An answer's shape is one of "null", "string", "integer", "number", "boolean", "array", "object", "any"; a list of
shapes (any of them); {"array": SHAPE} (each element of that shape); {"keys": [...]} (an object of exactly these keys,
a key ending in "?" being one that may be missing); or {"as": "COMMAND"} ({"as": "COMMAND[]"}: an element of it), the
shape of another command's answer. The words must name what the shape names: each key in backticks, the command of
an "as", and "null", "string", "true or false", "number" and "array" where the shape holds one.

Usage: scripts/command-reference.py PROGRAM           writes docs/commands.md
       scripts/command-reference.py PROGRAM --check   exits 1 when docs/commands.md is not what PROGRAM gives
       scripts/command-reference.py PROGRAM --answers FILE
                                                      takes the examples' answers FILE holds into the notes'
                                                      "fresh" entries, then writes docs/commands.md
       scripts/command-reference.py PROGRAM --check --notes FILE
                                                      the check with the notes of FILE (how its own test plants a
                                                      fault)
PROGRAM is build/brimlet_command_list (or build-asan/brimlet_command_list). FILE is what the example check wrote with
BRIMLET_EXAMPLE_ANSWERS=FILE (ctest -R CommandReference.EveryExample), after a command or an example changed.
"""
import json
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "src" / "commands" / "command_table.cpp"
REFERENCE = ROOT / "docs" / "commands.md"
NOTES = ROOT / "src" / "commands" / "reference" / "notes.json"

TYPES = {
    "string": "a JSON string",
    "path": "a string naming a file, without NUL",
    "line": "a string without control characters (written into a line of a text file)",
    "integer": "a JSON integer (64-bit signed)",
    "unsigned_integer": "a JSON integer of zero or more (64-bit unsigned)",
    "number": "a JSON number",
    "boolean": "true or false",
    "array": "a JSON array",
    "object": "a JSON object",
    "any": "any JSON value",
}

EXAMPLES = {
    "string": "text",
    "path": "/tmp/example",
    "line": "text",
    "integer": 1,
    "unsigned_integer": 1,
    "number": 1.5,
    "boolean": True,
    "array": [],
    "object": {},
    "any": None,
}


def area_titles():
    """The area headings of the table, by the number its entries carry."""
    titles = {}
    for match in re.finditer(r"^\s*// (\d+)\. (.+)$", TABLE.read_text(encoding="utf-8"), re.M):
        titles[int(match.group(1))] = match.group(2).strip()
    return titles


def is_id_key(key):
    return key == "id" or key.endswith(("Id", "_id"))


def is_id_list_key(key):
    return key == "ids" or key.endswith(("Ids", "_ids"))


def placeholder(key):
    """ACCOUNT_ID for accountId or account_id: an id the reader replaces with one its instance holds."""
    words = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", key).upper()
    return words[:-1] if words.endswith("IDS") else words


def example_value(param):
    if "example" in param:
        return param["example"]
    if param["type"] in ("object", "any") and "keys" in param:
        return {k["key"]: example_value(k) for k in param["keys"] if not k["optional"]}
    if param["type"] == "array" and "keys" in param:
        return [{k["key"]: example_value(k) for k in param["keys"] if not k["optional"]}]
    if param["type"] in ("string", "line") and is_id_key(param["key"]):
        return placeholder(param["key"])
    if param["type"] == "array" and is_id_list_key(param["key"]):
        return [placeholder(param["key"])]
    return EXAMPLES[param["type"]]


def example(command):
    args = {p["key"]: example_value(p) for p in command["params"] if not p["optional"]}
    call = f"build/brimlet call {command['name']}"
    if args:
        call += " '" + json.dumps(args, separators=(",", ":"), ensure_ascii=False) + "'"
    return call


def rows(params, prefix=""):
    """One table row per argument and per key of a record, a key inside named by its path (request.attendees[].email)."""
    for param in params:
        name = prefix + param["key"]
        shown = f"`{param['type']}`"
        if "element" in param and "keys" not in param:
            shown += f" of `{param['element']}`"
        elif param["type"] == "array" and "keys" in param:
            shown += " of `object`"
        need = "optional" if param["optional"] else "required"
        yield f"| `{name}` | {shown} | {need} | {param.get('note', '')} |"
        if "keys" in param:
            inner = name + ("[]." if param["type"] == "array" else ".")
            yield from rows(param["keys"], inner)


def has_record(command):
    return any("keys" in p for p in command["params"])


def fresh_answer(text):
    """`ok`, or a kind with its key (`NOT_FOUND error.account.not_found`), as the page shows it."""
    if text == "ok":
        return "succeeds"
    if text == "ends":
        return "ends (or restarts) the instance; the example check does not call it"
    kind, _, key = text.partition(" ")
    return f"`{kind}`" + (f" (`{key}`)" if key else "")


SHAPE_WORDS = ("null", "string", "integer", "number", "boolean", "array", "object", "any")
# What the words of an answer say where the shape holds one of these.
SHAPE_PROSE = {"null": ("null",), "string": ("string",), "integer": ("number",), "number": ("number",),
               "boolean": ("true", "false"), "array": ("array",)}


def shape_faults(shape, notes, prose, where):
    """What is wrong with a shape: an unknown form, an "as" of no command, or a part the words do not name."""
    if isinstance(shape, str):
        if shape not in SHAPE_WORDS:
            return [f"{where}: unknown shape {shape!r}"]
        words = SHAPE_PROSE.get(shape, ())
        if words and not any(word in prose for word in words):
            return [f"{where}: the words name no {' or '.join(repr(w) for w in words)} for the shape {shape!r}"]
        return []
    if isinstance(shape, list):
        if len(shape) < 2:
            return [f"{where}: a list of shapes holds two or more"]
        return [fault for part in shape for fault in shape_faults(part, notes, prose, where)]
    if not isinstance(shape, dict) or len(shape) != 1:
        return [f"{where}: unknown shape {json.dumps(shape)}"]
    (form, value), = shape.items()
    if form == "array":
        return shape_faults("array", notes, prose, where) + shape_faults(value, notes, prose, where)
    if form == "keys":
        if not isinstance(value, list) or not all(isinstance(k, str) and k.rstrip("?") for k in value):
            return [f"{where}: \"keys\" is a list of key names"]
        return [f"{where}: the words do not name the key `{k.rstrip('?')}`" for k in value
                if f"`{k.rstrip('?')}`" not in prose]
    if form == "as":
        name = value[:-2] if isinstance(value, str) and value.endswith("[]") else value
        other = notes.get(name, {}).get("answer") if isinstance(name, str) else None
        if other is None:
            return [f"{where}: \"as\" names {value!r}, a command without an answer's shape"]
        if value.endswith("[]") and not (isinstance(other, dict) and "array" in other):
            return [f"{where}: \"as\": {value!r}, but {name} answers no array"]
        if f"`{name}`" not in prose:
            return [f"{where}: the words do not name `{name}`, whose answer it is"]
        return []
    return [f"{where}: unknown shape {json.dumps(shape)}"]


def render(commands, notes):
    names = {c["name"] for c in commands}
    missing = [c["name"] for c in commands if not {"does", "answers", "answer"} <= notes.get(c["name"], {}).keys()]
    unknown = [name for name in notes if name not in names]
    if missing or unknown:
        raise SystemExit(f"{NOTES.relative_to(ROOT)}: no \"does\", \"answers\" and \"answer\" for "
                         f"{', '.join(missing) or '-'}; notes for no command: {', '.join(unknown) or '-'}")
    faults = [fault for c in commands
              for fault in shape_faults(notes[c["name"]]["answer"], notes, notes[c["name"]]["answers"], c["name"])]
    if faults:
        raise SystemExit(f"{NOTES.relative_to(ROOT)}: answers' shapes that do not stand:\n  " + "\n  ".join(faults))
    titles = area_titles()
    out = [
        "# Commands",
        "",
        "<!-- Written by scripts/command-reference.py from the command table, the arguments each command",
        "     declares with the keys of its records, and src/commands/reference/notes.json; do not edit by hand. -->",
        "",
        f"The {len(commands)} commands a page (or `brimlet call`, see the README's \"Talking to a running instance\")",
        "may call, by the area that serves them. Each takes one JSON object of arguments; a missing required key or a",
        "value of another type, at the top or inside a record (`request.summary`), is refused before the command runs",
        "(`invalid args`, naming the key), and keys nothing declares are ignored. An optional argument or key takes a",
        "missing key and `null` alike as absent, except where its line tells the two apart (`update_event`'s `rrule`",
        "and `event_end_timezone`).",
        "",
        "Every example fills the required arguments with values of their type; an id is a placeholder in capitals",
        "(`ACCOUNT_ID`, `CALENDAR_ID`) to be replaced by one the instance holds (`list_accounts`, `list_calendars`,",
        "...). A file an example reads (under `/tmp/brimlet-examples/`) must be one the user chose in an open panel",
        "(`pick_compose_attachment_files`), and a file it writes one chosen in a save panel: the program touches no",
        "other. Under each example stands what it answers on a fresh instance, signed in to nothing, once those files",
        "were chosen: the `CommandReference` tests run every example against one and fail when an answer differs, an",
        "answer is not of the shape its section states, or an example's arguments are refused. The examples that",
        "create an event, a to-do and a calendar, and a few reads, run on an instance signed in to a mail and calendar",
        "server as well, their ids put in for the placeholders, and are held to their sections' shapes there.",
        "",
        "Each section says what its command answers when it succeeds. A failure answers a JSON string when the",
        "command is unknown (`command NAME not found`) or an argument is refused (`invalid args ...`), and",
        "otherwise an object: `code` (`INTERNAL`, `VALIDATION`, `NETWORK`, `AUTH`, `NOT_FOUND`, `DATABASE`,",
        "`PHOTO_TOO_LARGE`, `CONTACT_VALIDATION`, `CATEGORY_DUPLICATE`, `INVITE_EVENT_NOT_FOUND` or",
        "`UNSUPPORTED_COMPONENT`), `message` (the key of the user's text, `error.<area>.<reason>`) and, only when",
        "there are any, `detail` (free text for logs and support) and `params` (the named values of the user's text).",
        "`brimlet call` prints the answer on standard output, the failure on standard error.",
        "",
        "Synchronous commands run on the main thread and answer at once; asynchronous ones run on the async runtime.",
        "",
        "| type | what the value must be |",
        "|---|---|",
    ]
    out += [f"| `{name}` | {text} |" for name, text in TYPES.items()]
    out.append("")
    areas = []
    for command in commands:
        if not areas or areas[-1][0] != command["subsystem"]:
            areas.append((command["subsystem"], []))
        areas[-1][1].append(command)
    out.append("## Areas")
    out.append("")
    for number, members in areas:
        title = titles.get(number, f"Area {number}")
        out.append(f"- [{title}](#{anchor(title)}) ({len(members)})")
    out.append("")
    for number, members in areas:
        out.append(f"## {titles.get(number, f'Area {number}')}")
        out.append("")
        for command in members:
            note = notes.get(command["name"], {})
            out.append(f"### `{command['name']}`")
            out.append("")
            if "does" in note:
                out.append(note["does"] + " Answers " + note["answers"])
                out.append("")
            line = "Kind: " + command["kind"]
            if not command["registered"]:
                line += "; no body is registered: every call is refused as an unknown command"
            out.append(line + ".")
            out.append("")
            if command["params"]:
                out.append("| argument | type | | unit, values |")
                out.append("|---|---|---|---|")
                out.extend(rows(command["params"]))
            else:
                out.append("No arguments.")
            out.append("")
            out.append("    " + example(command))
            out.append("")
            if "fresh" in note:
                out.append("On a fresh instance: " + fresh_answer(note["fresh"]) + ".")
                out.append("")
    return "\n".join(out)


def anchor(title):
    slug = re.sub(r"[^\w\- ]", "", title.lower()).strip()
    return slug.replace(" ", "-")


def take_answers(notes, path):
    """The "fresh" entry of every command whose example the check ran (the commands that end the instance keep theirs)."""
    answers = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    for name, answer in answers.items():
        notes.setdefault(name, {})["fresh"] = answer
    NOTES.write_text(json.dumps(notes, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


def main():
    usage = len(sys.argv) == 2 or (len(sys.argv) == 3 and sys.argv[2] == "--check") or (
        len(sys.argv) == 4 and sys.argv[2] == "--answers") or (
        len(sys.argv) == 5 and sys.argv[2:4] == ["--check", "--notes"])
    if not usage:
        print(__doc__, file=sys.stderr)
        return 2
    program = sys.argv[1]
    listing = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    notes_file = pathlib.Path(sys.argv[4]) if len(sys.argv) == 5 else NOTES
    notes = json.loads(notes_file.read_text(encoding="utf-8")) if notes_file.exists() else {}
    if len(sys.argv) == 4:
        take_answers(notes, sys.argv[3])
    text = render(json.loads(listing), notes)
    if sys.argv[2:3] == ["--check"]:
        current = REFERENCE.read_text(encoding="utf-8") if REFERENCE.exists() else ""
        if current != text:
            print(f"{REFERENCE.relative_to(ROOT)} is not current: a command or its arguments changed. Regenerate it "
                  f"with `scripts/command-reference.py {program}` and commit it.", file=sys.stderr)
            return 1
        return 0
    REFERENCE.parent.mkdir(exist_ok=True)
    REFERENCE.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
