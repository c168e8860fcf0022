#!/usr/bin/env python3
"""Writes docs/commands.md, the reference of every command a page (or `brimlet call`) may call, from the command
table (src/commands/command_table.cpp: names, serving area, kind) and the arguments each body declares, as printed
by the brimlet_command_list program of a build.

Usage: scripts/command-reference.py PROGRAM           writes docs/commands.md
       scripts/command-reference.py PROGRAM --check   exits 1 when docs/commands.md is not what PROGRAM gives
PROGRAM is build/brimlet_command_list (or build-asan/brimlet_command_list).
"""
import json
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "src" / "commands" / "command_table.cpp"
REFERENCE = ROOT / "docs" / "commands.md"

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


def example(command):
    args = {p["key"]: EXAMPLES[p["type"]] for p in command["params"] if not p["optional"]}
    call = f"build/brimlet call {command['name']}"
    if args:
        call += " '" + json.dumps(args, separators=(",", ":")) + "'"
    return call


def render(commands):
    titles = area_titles()
    out = [
        "# Commands",
        "",
        "<!-- Written by scripts/command-reference.py from the command table and the arguments each command",
        "     declares; do not edit by hand. -->",
        "",
        f"The {len(commands)} commands a page (or `brimlet call`, see the README's \"Talking to a running instance\")",
        "may call, by the area that serves them. Each takes one JSON object of arguments; a missing required key or a",
        "value of another type is refused before the command runs (`invalid args`), and keys no argument names are",
        "ignored.",
        "An optional argument takes a missing key and `null` alike as absent. The example calls fill the required",
        "arguments with placeholders of their type; most name things (accounts, messages, events) that an instance",
        "must hold first, and are answered NOT_FOUND otherwise.",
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
            out.append(f"### `{command['name']}`")
            out.append("")
            line = "Kind: " + command["kind"]
            if not command["registered"]:
                line += "; no body is registered: every call is refused as an unknown command"
            out.append(line + ".")
            out.append("")
            if command["params"]:
                out.append("| argument | type | |")
                out.append("|---|---|---|")
                for param in command["params"]:
                    need = "optional" if param["optional"] else "required"
                    out.append(f"| `{param['key']}` | `{param['type']}` | {need} |")
            else:
                out.append("No arguments.")
            out.append("")
            out.append("    " + example(command))
            out.append("")
    return "\n".join(out)


def anchor(title):
    slug = re.sub(r"[^\w\- ]", "", title.lower()).strip()
    return slug.replace(" ", "-")


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--check"):
        print(__doc__, file=sys.stderr)
        return 2
    program = sys.argv[1]
    listing = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    text = render(json.loads(listing))
    if len(sys.argv) == 3:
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
