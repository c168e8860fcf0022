#!/usr/bin/python3
"""The check of docs/commands.md against planted faults in the notes it is written from: each must fail the check
with its own words, and the notes as they stand must pass it (so that the planted fault is what fails).

Usage: tests/integration/shell/command_reference_faults.py PROGRAM   (PROGRAM: the build's brimlet_command_list)"""
import copy
import json
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "scripts" / "command-reference.py"
NOTES = ROOT / "src" / "commands" / "reference" / "notes.json"


def plant(notes, command, change):
    planted = copy.deepcopy(notes)
    change(planted[command])
    return planted


def main():
    program = sys.argv[1]
    notes = json.loads(NOTES.read_text(encoding="utf-8"))
    build_keys = notes["get_build_info"]["answer"]["keys"]
    cases = [
        ("the notes as they stand", notes, 0, ""),
        ("a key of the shape the words do not name",
         plant(notes, "get_build_info", lambda n: n.update(answer={"keys": build_keys + ["verison"]})), 1,
         "get_build_info: the words do not name the key `verison`"),
        ("an answer that refers to a misspelt command",
         plant(notes, "list_accounts", lambda n: n.update(answer={"array": {"as": "get_acount"}})), 1,
         "list_accounts: \"as\" names 'get_acount', a command without an answer's shape"),
        ("an element of a command that answers no array",
         plant(notes, "get_forward_data", lambda n: n.update(answer={"as": "get_reply_data[]"})), 1,
         "get_forward_data: \"as\": 'get_reply_data[]', but get_reply_data answers no array"),
        ("a shape no form of which is known",
         plant(notes, "greet", lambda n: n.update(answer="text")), 1, "greet: unknown shape 'text'"),
        ("a bare value the words do not say",
         plant(notes, "greet", lambda n: n.update(answer="null")), 1, "greet: the words name no 'null'"),
        ("a command without an answer's shape",
         plant(notes, "greet", lambda n: n.pop("answer")), 1, "no \"does\", \"answers\" and \"answer\" for greet;"),
    ]
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, planted, code, words in cases:
            path = pathlib.Path(folder) / "notes.json"
            path.write_text(json.dumps(planted, ensure_ascii=False), encoding="utf-8")
            done = subprocess.run([sys.executable, str(SCRIPT), program, "--check", "--notes", str(path)],
                                  capture_output=True, text=True)
            if done.returncode != code or words not in done.stderr:
                failed += 1
                print(f"FAILED {name}: exit {done.returncode} (wanted {code}), said:\n{done.stderr}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
