"""Write the key tables of docs/parameters.md from the module's parameter schemas.

Each table sits between two markers in the reference:

    <!-- schema: sampler_params -->
    ...generated table (and the keys' relations)...
    <!-- end schema -->

`python tools/param_docs.py` rewrites every such block from the schema of that
id; `--check` changes nothing and fails when a block differs from its schema or
a schema has no block, so the reference and the checks at the door cannot drift.
"""

import argparse
import pathlib
import re
import sys

import parvane._ext  # noqa: F401  (builds the module; the schemas live on its root)

BEGIN = re.compile(r"^<!-- schema: (\S+) -->$")
END = "<!-- end schema -->"
DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "parameters.md"


def schemas():
    return {s["id"]: s for s in sys.modules["_ext"]._parameter_schemas()}


def cell(text):
    # a "|" inside a cell ends it in markdown, unless escaped
    return re.sub(r"(?<!\\)\|", r"\\|", text)


def table(schema):
    lines = ["| key | type | meaning | allowed values | example |", "|---|---|---|---|---|"]
    for k in schema["keys"]:
        lines.append("| " + " | ".join(cell(x) for x in (f'"{k["key"]}"', k["type"], k["meaning"], k["allowed"],
                                                        k["example"])) + " |")
    if schema["relations"]:
        lines.append("")
        lines.append("Checked together:")
        lines.extend(f"- {r}" for r in schema["relations"])
    return lines


def render(text, known):
    """The reference with every block rewritten, and the ids of the blocks met."""
    out, seen, lines, i = [], [], text.split("\n"), 0
    while i < len(lines):
        m = BEGIN.match(lines[i])
        out.append(lines[i])
        i += 1
        if not m:
            continue
        sid = m.group(1)
        if sid not in known:
            raise SystemExit(f"docs/parameters.md: no parameter schema named {sid!r}; known: {', '.join(known)}")
        while i < len(lines) and lines[i] != END:
            i += 1
        if i == len(lines):
            raise SystemExit(f"docs/parameters.md: the block of {sid!r} has no {END!r} line")
        out.extend(table(known[sid]))
        out.append(END)
        seen.append(sid)
        i += 1
    return "\n".join(out), seen


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true", help="fail when the reference differs from the schemas")
    ap.add_argument("doc", nargs="?", default=str(DOC))
    args = ap.parse_args(argv)
    path = pathlib.Path(args.doc)
    known = schemas()
    old = path.read_text()
    new, seen = render(old, known)
    missing = [sid for sid in known if sid not in seen]
    if args.check:
        problems = []
        if new != old:
            problems.append("the key tables differ from the schemas: run python tools/param_docs.py")
        if missing:
            problems.append("schemas without a table in the reference: " + ", ".join(missing))
        if problems:
            print(f"{path}: " + "; ".join(problems), file=sys.stderr)
            return 1
        return 0
    path.write_text(new)
    if missing:
        print("schemas without a table in the reference: " + ", ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
