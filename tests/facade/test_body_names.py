"""Each body names its arguments as its signature line does, so reading one never means translating the other."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src" / "ext"
DECLARATION = re.compile(r'PV_(?:FUNCTION|METHOD|STATIC|CLASSMETHOD|PRIVATE|KERNEL)\(\s*"([^"]*)",\s*(\w+)')
BODY = re.compile(r"py::object\s+(\w+)\(const (?:pv::)?Args<\d+>& c\)\s*\{\s*(?://[^\n]*\n\s*)*"
                  r"const auto \[([^\]]*)\] = c\.bind\(\);")


def mismatches():
    out = []
    for path in sorted(SRC.rglob("*.cpp")):
        text = path.read_text()
        bound = {m.group(1): [n.strip() for n in m.group(2).split(",")] for m in BODY.finditer(text)}
        for m in DECLARATION.finditer(text):
            signature, body = m.groups()
            params = signature[signature.index("(") + 1:signature.rindex(")")]
            names = [p.split("=")[0] for p in params.split(", ")] if params else []
            if body in bound and bound[body] != names:
                out.append(f"{path.relative_to(SRC)}: {signature} bound as {bound[body]}")
    return out


def test_bodies_bind_the_names_of_their_signature_lines():
    assert mismatches() == []


def test_the_check_sees_the_bodies():
    # a pattern that stopped matching would pass the check above with nothing compared
    text = "".join(p.read_text() for p in SRC.rglob("*.cpp"))
    assert len(BODY.findall(text)) > 100
