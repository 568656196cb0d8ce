"""Small launches run on the calling thread, large ones on the team, with the same bits.

Every case of the subsystems' launch_cases.py tables (tests/launch_paths.py) runs in one interpreter
at 8 threads with the Kokkos Tools probe, which records the parallel regions of every launch: the big
call's launches must all open regions of the whole team, each one-row call's only regions of one thread
(the calling thread's), and the one-row results must equal the big call's rows bit for bit.
"""

import importlib
import json
from collections import Counter

import pytest

from tests.launch_paths import MODULES

CASES = [case for m in MODULES for case in importlib.import_module(m).CASES]
ONE_ROW = ("first", "last")

SNIPPET = """
import importlib, json
from tests.helpers import assert_same_bits
from tests.launch_paths import leaves
failures = {{}}
for module in {modules!r}:
    for case in importlib.import_module(module).CASES:
        f, kw, B = case.target(dz), case.kwargs or {{}}, case.big
        args = case.make(B)
        label(case.name + "|big")
        out = f(*args, **kw)
        for which, rows in zip({one_row!r}, (slice(0, 1), slice(B - 1, B))):
            label(case.name + "|" + which)
            one = leaves(f(*case.rows_args(args, rows), **kw))
            want = case.rows_out(out, rows)
            try:
                assert len(one) == len(want), (len(one), len(want))
                for got, expected in zip(one, want):
                    assert_same_bits(got, expected)
            except AssertionError as e:
                failures[case.name] = which + " row: " + str(e)
label("done")
with open({path!r}, "w") as f:
    json.dump(failures, f)
"""


def test_every_case_is_named_once():
    names = [case.name for case in CASES]
    assert len(names) == len(set(names)), Counter(names).most_common(3)


TEAM = 8


@pytest.fixture(scope="module")
def runs(kernel_labels, tmp_path_factory):
    path = tmp_path_factory.mktemp("launch_paths") / "failures.json"
    code = SNIPPET.format(modules=MODULES, one_row=ONE_ROW, path=str(path))
    return kernel_labels(code, regions=True, threads=TEAM), json.loads(path.read_text())


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id())
def test_big_on_the_team_one_row_on_the_caller(runs, case):
    launches = runs[0]
    big = launches[case.name + "|big"]
    assert big and all(threads and set(threads) == {TEAM} for _, threads in big), big
    for which in ONE_ROW:
        one = launches[case.name + "|" + which]
        assert one and all(set(threads) <= {1} for _, threads in one), (which, one)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id())
def test_one_row_has_the_bits_of_the_batch(runs, case):
    assert runs[1].get(case.name) is None, runs[1][case.name]
