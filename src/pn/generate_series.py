"""Generate detail/pn4_series.hpp from pn4_series.toml, the one source of the 4PN series' constants.

    python3 src/pn/generate_series.py           # rewrite the header
    python3 src/pn/generate_series.py --check   # exit 1 when the header is not what the data give

Expressions are parsed with Python's ast and re-emitted with the same grouping, so the C++ rounds
exactly the operations the data file writes.  Every decimal must be the shortest form of its
double, so that the header stores what the file prints.
"""

import argparse
import ast
import re
import sys
import tomllib
from pathlib import Path

HERE = Path(__file__).resolve().parent
DATA = HERE / "pn4_series.toml"
HEADER = HERE / "detail" / "pn4_series.hpp"

SLOTS = 102
WEIGHTS = 8
PROBE_WEIGHTS = 7  # pn4_probe returns weights 0..6: the stripped (5, 5) is left out
ENERGETICS_ARGS = ("x", "q", "chi1z", "chi2z")
STAGE1_ARGS = ("q", "chi1z", "chi2z")
FUNCTIONS = {"sqrt": "std::sqrt", "log": "std::log"}
DECIMAL = re.compile(r"(?<![\w\[.])\d+\.\d+(?:e[+-]?\d+)?|(?<![\w\[.])\d+(?![\w.])")


class SeriesError(Exception):
    pass


def parse(where, text):
    """The expression tree of text, after checking its syntax and its decimals."""
    text = " ".join(text.split())
    for literal in DECIMAL.findall(text):
        if "." in literal and repr(float(literal)) != literal:
            raise SeriesError(f"{where}: {literal} is not the shortest decimal of its double")
    try:
        tree = ast.parse(text, mode="eval").body
    except SyntaxError as e:
        raise SeriesError(f"{where}: {e.msg}: {text}") from None
    for node in ast.walk(tree):
        ok = isinstance(
            node, (ast.BinOp, ast.UnaryOp, ast.Name, ast.Load, ast.Add, ast.Sub, ast.Mult, ast.Div, ast.USub)
        )
        if isinstance(node, ast.Constant):
            ok = type(node.value) in (int, float)
        elif isinstance(node, ast.Subscript):
            ok = (
                isinstance(node.value, ast.Name)
                and node.value.id == "t"
                and isinstance(node.slice, ast.Constant)
                and type(node.slice.value) is int
                and 0 <= node.slice.value < SLOTS
            )
        elif isinstance(node, ast.Call):
            ok = (
                isinstance(node.func, ast.Name)
                and node.func.id in FUNCTIONS
                and len(node.args) == 1
                and not node.keywords
            )
        if not ok:
            raise SeriesError(f"{where}: {ast.dump(node)} is not allowed in a series expression")
    return tree


def names(tree):
    """Names an expression reads: not the functions it calls, not the table."""
    skip = {id(n.func) for n in ast.walk(tree) if isinstance(n, ast.Call)}
    skip |= {id(n.value) for n in ast.walk(tree) if isinstance(n, ast.Subscript)}
    return {n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and id(n) not in skip}


def slots_read(tree):
    return {n.slice.value for n in ast.walk(tree) if isinstance(n, ast.Subscript)}


def substitute_slots(tree, slots):
    """tree with every t[i] replaced by slot i's definition."""

    class Sub(ast.NodeTransformer):
        def visit_Subscript(self, node):
            return slots[node.slice.value]

    return Sub().visit(ast.parse(ast.unparse(tree), mode="eval").body)


PRECEDENCE = {ast.Add: 1, ast.Sub: 1, ast.Mult: 2, ast.Div: 2}


def cpp(node):
    """C++ text of an expression tree, parenthesised so that it groups exactly as the tree.

    Every number becomes a double literal, so no operation is done in integers."""
    if isinstance(node, ast.Constant):
        return repr(float(node.value))
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Subscript):
        return f"t[{node.slice.value}]"
    if isinstance(node, ast.Call):
        return f"{FUNCTIONS[node.func.id]}({cpp(node.args[0])})"
    if isinstance(node, ast.UnaryOp):
        inner = cpp(node.operand)
        return f"-({inner})" if isinstance(node.operand, (ast.BinOp, ast.UnaryOp)) else f"-{inner}"
    prec = PRECEDENCE[type(node.op)]
    left, right = cpp(node.left), cpp(node.right)
    if isinstance(node.left, ast.BinOp) and PRECEDENCE[type(node.left.op)] < prec:
        left = f"({left})"
    # A right operand of equal precedence keeps its parentheses: a + (b + c) is not (a + b) + c.
    if isinstance(node.right, ast.BinOp) and PRECEDENCE[type(node.right.op)] <= prec:
        right = f"({right})"
    if isinstance(node.right, ast.UnaryOp):
        right = f"({right})"
    op = {ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.Div: "/"}[type(node.op)]
    sep = " " if prec == 1 else ""
    return f"{left}{sep}{op}{sep}{right}"


def wrap(line, width=118, indent="      "):
    """line broken before + and - operators, shallowest parenthesis depth first, to fit width."""
    out = []
    while len(line) > width:
        depth, best = 0, None
        for i, c in enumerate(line[:width]):
            depth += (c == "(") - (c == ")")
            if line[i : i + 3] in (" + ", " - ") and i > len(indent) and (best is None or depth <= best[1]):
                best = (i, depth)
        if best is None:
            break
        out.append(line[: best[0]])
        line = indent + line[best[0] + 1 :]
    return out + [line]


class Family:
    """An ordered list of definitions; a body evaluates those its results need, in order."""

    def __init__(self, args):
        self.args = set(args)
        self.defs = {}

    def define(self, where, name, text_or_tree):
        if name in self.defs or name in self.args:
            raise SeriesError(f"{where}: {name} is defined twice")
        tree = parse(where, text_or_tree) if isinstance(text_or_tree, str) else text_or_tree
        unknown = names(tree) - self.defs.keys() - self.args
        if unknown:
            raise SeriesError(f"{where}: {', '.join(sorted(unknown))} used before definition")
        self.defs[name] = tree

    def check(self, where, tree):
        unknown = names(tree) - self.defs.keys() - self.args
        if unknown:
            raise SeriesError(f"{where}: {', '.join(sorted(unknown))} undefined")

    def prologue(self, results, indent="  "):
        needed, todo = set(), set().union(*(names(r) for r in results))
        while todo:
            name = todo.pop()
            if name in self.defs and name not in needed:
                needed.add(name)
                todo |= names(self.defs[name])
        return [f"{indent}const double {n} = {cpp(t)};" for n, t in self.defs.items() if n in needed]


def weight_sum(where, family, weight, part):
    """N v^lead (sum of re or im terms times v^(k - lead)) as a tree, or None when the part has no term."""
    lead = weight["lead"]
    terms = []
    for key, text in weight.get(part, {}).items():
        k = int(key)
        if not lead <= k <= 10:
            raise SeriesError(f"{where}.{part}.{key}: power out of range")
        tree = parse(f"{where}.{part}.{key}", text)
        family.check(f"{where}.{part}.{key}", tree)
        terms.append((k, tree))
    if [k for k, _ in terms] != sorted({k for k, _ in terms}):
        raise SeriesError(f"{where}.{part}: powers must increase")
    if not terms:
        return None
    bracket = None
    for k, tree in terms:
        term = tree if k == lead else ast.BinOp(tree, ast.Mult(), ast.Name("v" if k == lead + 1 else f"v{k - lead}"))
        bracket = term if bracket is None else ast.BinOp(bracket, ast.Add(), term)
    power = ast.Name(f"v{lead}")
    return ast.BinOp(ast.BinOp(ast.Name("N"), ast.Mult(), power), ast.Mult(), bracket)


def generate(data):
    out = []
    w = out.append

    # Energetics.
    energetics = Family(ENERGETICS_ARGS)
    functions = []
    for section, table in data["energetics"].items():
        for name, text in table.items():
            energetics.define(f"energetics.{section}.{name}", name, text)
            if name.startswith("pn4_"):
                functions.append(name)
    for name in ("pn4_F", "pn4_dE_dx", "pn4_L", "pn4_dL_dx", "pn4_E"):
        if name not in functions:
            raise SeriesError(f"energetics: {name} is missing")

    # Stage 1.
    stage1 = Family(STAGE1_ARGS)
    for name, text in data["mode_coeffs"]["variables"].items():
        stage1.define(f"mode_coeffs.variables.{name}", name, text)
    slot_table = data["mode_coeffs"]["slots"]
    if list(slot_table) != [str(i) for i in range(SLOTS)]:
        raise SeriesError(f"mode_coeffs.slots: keys must be 0..{SLOTS - 1} in order")
    slots = []
    for i, text in enumerate(slot_table.values()):
        tree = parse(f"mode_coeffs.slots.{i}", text)
        if slots_read(tree):
            raise SeriesError(f"mode_coeffs.slots.{i}: a slot cannot read the table")
        stage1.check(f"mode_coeffs.slots.{i}", tree)
        slots.append(tree)

    # Stage 2, and the single-stage form with each slot's definition in place of t[i].
    mw = data["mode_weights"]
    stage2 = Family(("v",))
    single = Family(STAGE1_ARGS + ("v",))
    for name, tree in stage1.defs.items():
        single.define(f"mode_coeffs.variables.{name}", name, tree)
    for name, text in mw["table"].items():
        stage2.define(f"mode_weights.table.{name}", name, text)
        if name not in single.defs:
            raise SeriesError(f"mode_weights.table.{name}: stage 1 has no variable of that name")
    for name, text in mw["sample"].items():
        stage2.define(f"mode_weights.sample.{name}", name, text)
        single.define(f"mode_weights.sample.{name}", name, text)
    weights = []
    for j in range(WEIGHTS):
        where = f"mode_weights.weight_{j}"
        weight = mw[f"weight_{j}"]
        re_, im_ = weight_sum(where, stage2, weight, "re"), weight_sum(where, stage2, weight, "im")
        weights.append((tuple(weight["mode"]), re_, im_))
    if len(mw) != 2 + WEIGHTS:
        raise SeriesError("mode_weights: unexpected tables")
    read = set().union(
        *(slots_read(t) for _, r, i in weights for t in (r, i) if t is not None),
        *(slots_read(t) for t in stage2.defs.values()),
    )
    if read != set(range(SLOTS)):
        raise SeriesError(f"mode_weights: slots never read: {sorted(set(range(SLOTS)) - read)}")

    w("// clang-format off")
    w("#pragma once")
    w("// The 4PN series: energetics, the two-stage mode weights and the single-stage form of the")
    w("// probe.  Generated by src/pn/generate_series.py from src/pn/pn4_series.toml, which holds every")
    w("// constant: edit the data file and regenerate, never this header.")
    w("//")
    w("// Straight-line double arithmetic, grouped as the data file writes it (no fma, no loops, no")
    w("// allocation, no shared state), so every function runs on any thread and gives the same bits")
    w("// for the same arguments.  None checks its arguments: x, v and q must be positive.")
    w("#include <cmath>")
    w("")
    w("namespace dzz::pn {")
    w("")
    w(f"inline constexpr int mode_coeff_count = {SLOTS};  // doubles per source-point table")
    w(f"inline constexpr int mode_weight_count = {WEIGHTS};  // weights of mode_weights")
    w(f"inline constexpr int probe_weight_count = {PROBE_WEIGHTS};  // weights of single_stage_weights")
    w("")
    docs = {
        "pn4_F": "Energy flux F(x).",
        "pn4_dE_dx": "Slope dE/dx of the binding energy.",
        "pn4_L": "Orbital angular momentum L(x).",
        "pn4_dL_dx": "dL/dx in closed form; equals pn4_dE_dx / x^(3/2) to rounding.",
        "pn4_E": "Binding energy E(x).",
    }
    for name in functions:
        result = energetics.defs[name]
        w(f"// {docs.get(name, name)}  x = v^2, not v.")
        w(f"inline double {name}(double x, double q, double chi1z, double chi2z) {{")
        out.extend(energetics.prologue([result]))
        w(f"  return {cpp(result)};")
        w("}")
        w("")

    w(f"// Stage 1: the {SLOTS}-double table of one source point.")
    w("inline void mode_coeffs(double* t, double q, double chi1z, double chi2z) {")
    out.extend(stage1.prologue(slots))
    for i, tree in enumerate(slots):
        w(f"  t[{i}] = {cpp(tree)};")
    w("}")
    w("")

    w("// Stage 2: the eight weights h_j(v) = re[j] + i im[j] from a table filled by mode_coeffs.")
    w("inline void mode_weights(const double* t, double* re, double* im, double v) {")
    parts = [p for _, r, i in weights for p in (r, i) if p is not None]
    out.extend(stage2.prologue(parts))
    for j, (mode, re_, im_) in enumerate(weights):
        w(f"  // {mode}{' stripped of delta' if j == 7 else ''}")
        w(f"  re[{j}] = {cpp(re_) if re_ is not None else '0.0'};")
        w(f"  im[{j}] = {cpp(im_) if im_ is not None else '0.0'};")
    w("}")
    w("")

    w(f"// Single-stage form of weights 0..{PROBE_WEIGHTS - 1}: the same series straight from the source point,")
    w("// without the table; agrees with mode_weights to rounding.")
    w("inline void single_stage_weights(double v, double q, double chi1z, double chi2z, double* re, double* im) {")
    flat = [
        (mode, *(substitute_slots(p, slots) if p is not None else None for p in (r, i)))
        for mode, r, i in weights[:PROBE_WEIGHTS]
    ]
    out.extend(single.prologue([p for _, r, i in flat for p in (r, i) if p is not None]))
    for j, (mode, re_, im_) in enumerate(flat):
        w(f"  // {mode}")
        w(f"  re[{j}] = {cpp(re_) if re_ is not None else '0.0'};")
        w(f"  im[{j}] = {cpp(im_) if im_ is not None else '0.0'};")
    w("}")
    w("")
    w("}  // namespace dzz::pn")
    return "".join(part + "\n" for line in out for part in wrap(line))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the header instead of writing it")
    opts = parser.parse_args()
    try:
        with DATA.open("rb") as f:
            text = generate(tomllib.load(f))
    except SeriesError as e:
        sys.exit(f"{DATA.name}: {e}")
    if opts.check:
        if not HEADER.exists() or HEADER.read_text() != text:
            sys.exit(f"{HEADER} is out of date: run python3 {Path(__file__).relative_to(HERE.parents[1])}")
        return
    HEADER.parent.mkdir(exist_ok=True)
    HEADER.write_text(text)


if __name__ == "__main__":
    main()
