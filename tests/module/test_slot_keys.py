"""Pool slot keys: one scheme, <subsystem>.<kernel>.<argument>, and no key shared by two arguments.

Two arguments staged under one key would share a slot, and the second copy would overwrite the
first; the misaligned-input checks of test_every_name see that only for the calls they make."""

import collections
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
SLOT = re.compile(r'constexpr const char\* (\w+_slot) = "([^"]*)";')
SUBSYSTEMS = ("evaluator", "gpr", "pn", "glue", "swsph")


def slot_constants():
    found = []
    for path in sorted(SRC.rglob("*.[hc]pp")):
        for name, key in SLOT.findall(path.read_text()):
            found.append((path.relative_to(SRC), name, key))
    return found


def test_every_slot_key_follows_the_scheme_of_its_file():
    found = slot_constants()
    assert len(found) > 100  # the pattern still finds the keys
    wrong = [
        (str(path), name, key)
        for path, name, key in found
        if not re.fullmatch(rf"{path.parts[0]}\.{path.stem}\.[A-Za-z0-9_]+", key) or path.parts[0] not in SUBSYSTEMS
    ]
    assert wrong == []


def test_no_two_slot_constants_share_a_key():
    by_key = collections.defaultdict(list)
    for path, name, key in slot_constants():
        by_key[key].append(f"{path}:{name}")
    assert {k: v for k, v in by_key.items() if len(v) > 1} == {}


def test_slot_keys_are_constants_not_literals_at_the_call():
    # A literal passed straight to a staging adapter escapes the two checks above.
    call = re.compile(r'\b(?:stage_in|stage_out|stage_copy|stage_inout|get<\w+>|get_bytes)\(\s*\w+,\s*"')
    hits = [str(p.relative_to(SRC)) for p in sorted(SRC.rglob("*.[hc]pp")) if call.search(p.read_text())]
    assert hits == []
