"""The series generator's derivatives against the derivatives that the series' definitions state."""

import ast
import importlib.util
import math
import tomllib
from pathlib import Path

import pytest

from reference import pn4 as oracle

SRC = Path(__file__).resolve().parents[2] / "src" / "pn"


@pytest.fixture(scope="module")
def generator():
    spec = importlib.util.spec_from_file_location("generate_series", SRC / "generate_series.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def series(generator):
    with (SRC / "pn4_series.toml").open("rb") as f:
        return generator.build(tomllib.load(f))


def evaluate(series, q, chi1z, chi2z):
    """Every definition of the partials' stage 1 (variables, their derivatives, the slots' derivatives,
    the normaliser) at one source point, in Python floats."""
    env = {"q": q, "chi1z": chi1z, "chi2z": chi2z, "__builtins__": {}}
    for name, tree in series.partials.family.defs.items():
        env[name] = eval(compile(ast.fix_missing_locations(ast.Expression(tree)), name, "eval"), env)
    return env


@pytest.mark.parametrize("q, chi1z, chi2z", [(0.1, -0.99, 0.6), (1.0, 0.0, 0.0), (1.001, 0.3, -0.2), (7.5, 0.99, 0.99)])
def test_derivatives_of_the_variables_and_slots(generator, series, q, chi1z, chi2z):
    env = evaluate(series, q, chi1z, chi2z)
    for (name, variable), want in oracle.variable_partials(q, chi1z, chi2z).items():
        key = f"d{generator.PARTIAL_TAGS[variable]}_{name}"
        got = env.get(key, 0.0)
        # Absolute slack for the derivatives that cancel to near zero at q close to 1 (their terms are O(1)).
        assert math.isclose(got, want, rel_tol=1e-14, abs_tol=1e-14), (key, got, want)


def test_partial_slots_and_table(series):
    p = series.partials
    assert p.variables == ["v", "q", "chi1z", "chi2z"]
    assert len(p.sums) == 8 and all(len(s) == 4 for s in p.sums)
    # Every entry of the table is read by exactly one sum, in order.
    read = [
        n.slice.value
        for sums in p.sums
        for pair in sums
        for t in pair
        if t is not None
        for n in ast.walk(t)
        if isinstance(n, ast.Subscript)
    ]
    assert sorted(read) == list(range(len(p.entries)))
    # The spin partials of the (4, 4) weight have no imaginary part: its imaginary coefficients hold no spin.
    assert p.sums[4][2][1] is None and p.sums[4][3][1] is None


def test_the_differentiator_refuses_what_it_cannot_differentiate(generator):
    tree = ast.parse("sqrt(q)", mode="eval").body
    with pytest.raises(generator.SeriesError):
        generator.diff(tree, lambda key: generator.ONE if key == "q" else None)
