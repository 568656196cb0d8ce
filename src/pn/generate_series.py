"""Generate detail/pn4_series.hpp from pn4_series.toml, the one source of the 4PN series' constants.

    python3 src/pn/generate_series.py           # rewrite the header
    python3 src/pn/generate_series.py --check   # exit 1 when the header is not what the data give

Expressions are parsed with Python's ast and re-emitted with the same grouping, so the C++ rounds
exactly the operations the data file writes.  Every decimal must be the shortest form of its
double, so that the header stores what the file prints.  The mode-weight partials are not written
in the data file: the generator differentiates the weight tables symbolically (forward mode, the
chain rule through every stage-1 variable and table slot) into a table of per-source-point factors
and the per-sample sums over them.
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
        return f"{node.value.id}[{node.slice.value}]"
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


def weight_terms(where, family, weight, part):
    """[(k, coefficient of v^k)] of one part ('re' or 'im') of a weight, powers increasing."""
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
    return terms


def power_name(e):
    return "v" if e == 1 else f"v{e}"


def power_sum(terms, prefactor, m):
    """prefactor v^m (sum of coefficient v^(k - m)) over [(k, coefficient)], k >= m; None when empty."""
    if not terms:
        return None
    bracket = None
    for k, tree in terms:
        term = tree if k == m else ast.BinOp(tree, ast.Mult(), ast.Name(power_name(k - m)))
        bracket = term if bracket is None else ast.BinOp(bracket, ast.Add(), term)
    power = ast.Name(power_name(m))
    head = power if prefactor is None else ast.BinOp(prefactor, ast.Mult(), power)
    return ast.BinOp(head, ast.Mult(), bracket)


def weight_sum(where, family, weight, part):
    """N v^lead (sum of re or im terms times v^(k - lead)) as a tree, or None when the part has no term."""
    return power_sum(weight_terms(where, family, weight, part), ast.Name("N"), weight["lead"])


# ---------------------------------------------------------------------------------------------
# Symbolic differentiation of expression trees.  None stands for an exact zero; sums and products
# with zero or one are folded away, so a derivative holds only the terms that do not vanish.

ONE = ast.Constant(1)


def _is_one(node):
    return isinstance(node, ast.Constant) and node.value == 1


def s_add(a, b):
    return b if a is None else a if b is None else ast.BinOp(a, ast.Add(), b)


def s_neg(a):
    if a is None:
        return None
    if isinstance(a, ast.UnaryOp) and isinstance(a.op, ast.USub):
        return a.operand
    return ast.UnaryOp(ast.USub(), a)


def s_sub(a, b):
    return s_neg(b) if a is None else a if b is None else ast.BinOp(a, ast.Sub(), b)


def s_mul(a, b):
    if a is None or b is None:
        return None
    return b if _is_one(a) else a if _is_one(b) else ast.BinOp(a, ast.Mult(), b)


def s_div(a, b):
    if b is None:
        raise SeriesError("division by an exact zero")
    return None if a is None else a if _is_one(b) else ast.BinOp(a, ast.Div(), b)


def leaf_key(node):
    """A Name's id, or (table, slot) for a subscript."""
    return node.id if isinstance(node, ast.Name) else (node.value.id, node.slice.value)


def diff(node, leaf):
    """d node as a tree (None when zero); leaf(key) gives the derivative of a name or a table slot."""
    if node is None or isinstance(node, ast.Constant):
        return None
    if isinstance(node, (ast.Name, ast.Subscript)):
        return leaf(leaf_key(node))
    if isinstance(node, ast.UnaryOp):
        return s_neg(diff(node.operand, leaf))
    if isinstance(node, ast.BinOp):
        a, b = node.left, node.right
        da, db = diff(a, leaf), diff(b, leaf)
        if isinstance(node.op, ast.Add):
            return s_add(da, db)
        if isinstance(node.op, ast.Sub):
            return s_sub(da, db)
        if isinstance(node.op, ast.Mult):
            return s_add(s_mul(da, b), s_mul(a, db))
        if isinstance(node.op, ast.Div):
            return s_sub(s_div(da, b), s_div(s_mul(a, db), ast.BinOp(b, ast.Mult(), b)))
    raise SeriesError(f"cannot differentiate {ast.unparse(node)}")


def drop(node, name):
    """node with the name set to zero, folded; None when nothing is left."""
    if isinstance(node, ast.Name) and node.id == name:
        return None
    if isinstance(node, (ast.Constant, ast.Name, ast.Subscript)):
        return node
    if isinstance(node, ast.UnaryOp):
        return s_neg(drop(node.operand, name))
    a, b = drop(node.left, name), drop(node.right, name)
    op = type(node.op)
    if op is ast.Div:
        return s_div(a, b)
    return {ast.Add: s_add, ast.Sub: s_sub, ast.Mult: s_mul}[op](a, b)


PARTIAL_TAGS = {"q": "q", "chi1z": "chi1", "chi2z": "chi2"}  # derivative names: d<tag>_<name>
PARTIAL_TABLE = "d"  # the partials table as dmode_coeffs and dmode_weights name it


class Partials:
    """The mode weights' partials, differentiated from the same tables in forward mode.

    family: stage 1's variables with their derivatives d<tag>_<name>, the slots' derivatives
    d<tag>_t<i> and the normaliser with its derivatives, for dmode_coeffs (which also holds the
    102-slot table t).  entries: the trees of the partials table, in order.  sample: the
    per-sample definitions that dmode_weights evaluates.  sums[j][p]: the (re, im) trees of the
    partial of weight j in variable p, reading the partials table and the sample definitions.
    """

    def __init__(self):
        self.family = Family(STAGE1_ARGS)
        self.sample = Family(("v",))
        self.entries = []
        self.sums = []
        self.variables = []


def derive_partials(data, stage1, slots, stage2):
    """Partials of every weight in v and in the source point, from the weight tables by the chain rule.

    A coefficient c of v^k is linear in ln v, c = A + B ln v, with N the normaliser:
    d/dv of N c v^k is (k N A + N B + k N B ln v) v^(k - 1), and d/dp of it (p one of q, chi1z,
    chi2z) is (d(N A)/dp + d(N B)/dp ln v) v^k.  Every factor that depends on the source point
    alone is one entry of the partials table; dmode_weights sums the entries against the powers
    of v and ln v.
    """
    mw = data["mode_weights"]
    mp = data["mode_partials"]
    variables = list(mp.get("variables", ()))
    if list(mp) != ["variables"] or variables[:1] != ["v"] or sorted(variables[1:]) != sorted(STAGE1_ARGS):
        raise SeriesError("mode_partials: variables must be v, then q, chi1z and chi2z in any order")
    theta = variables[1:]
    P = Partials()
    P.variables = variables
    fam = P.family

    # Stage 2 reads stage 1's variables back from the table; dmode_coeffs uses stage 1's directly.
    for name in mw["table"]:
        flat = substitute_slots(stage2.defs[name], slots)
        if not (isinstance(flat, ast.Name) and flat.id == name) and ast.dump(flat) != ast.dump(stage1.defs[name]):
            raise SeriesError(f"mode_weights.table.{name}: does not read back stage 1's {name}")

    deriv = {p: {} for p in theta}

    def leaf(p):
        return lambda key: ONE if key == p else deriv[p].get(key)

    def define_partials(where, key, tree, dname):
        for p in theta:
            d = diff(tree, leaf(p))
            if d is not None:
                name = f"d{PARTIAL_TAGS[p]}_{dname}"
                fam.define(where, name, d)
                deriv[p][key] = ast.Name(name)

    for name, tree in stage1.defs.items():
        fam.define(f"mode_coeffs.variables.{name}", name, tree)
        define_partials(f"mode_coeffs.variables.{name}", name, tree, name)
    for i, tree in enumerate(slots):
        define_partials(f"mode_coeffs.slots.{i}", ("t", i), tree, f"t{i}")

    # The sample definitions: those free of v belong to the source point (the normaliser), the
    # others to the sample; the logarithm is the one defined as log(v).
    log_name = None
    for name in mw["sample"]:
        tree = stage2.defs[name]
        where = f"mode_weights.sample.{name}"
        if names(tree) <= fam.defs.keys() | fam.args:
            fam.define(where, name, tree)
            define_partials(where, name, tree, name)
            continue
        P.sample.define(where, name, tree)
        if ast.dump(tree) == ast.dump(ast.parse("log(v)", mode="eval").body):
            log_name = name
    P.log_name = log_name
    if log_name is None or "N" not in fam.defs:
        raise SeriesError("mode_weights.sample: the normaliser N and the logarithm log(v) are required")

    top = max([1] + [int(n[1:]) for n in P.sample.defs if re.fullmatch(r"v\d+", n)])

    def log_leaf(key):
        return ONE if key == log_name else None

    def entry(tree):
        P.entries.append(tree)
        return ast.Subscript(ast.Name(PARTIAL_TABLE), ast.Constant(len(P.entries) - 1))

    N = ast.Name("N")
    for j in range(WEIGHTS):
        where = f"mode_weights.weight_{j}"
        weight = mw[f"weight_{j}"]
        terms = {}
        for part in ("re", "im"):
            terms[part] = []
            for k, c in weight_terms(where, stage2, weight, part):
                stray = names(c) - set(mw["table"]) - {log_name}
                if stray:
                    raise SeriesError(f"{where}.{part}.{k}: {', '.join(sorted(stray))} in a coefficient")
                B = diff(c, log_leaf)
                if B is not None and diff(B, log_leaf) is not None:
                    raise SeriesError(f"{where}.{part}.{k}: not linear in {log_name}")
                terms[part].append((k, s_mul(N, drop(c, log_name)), s_mul(N, B)))
        sums = []
        for p in variables:
            pair = []
            for part in ("re", "im"):
                powers = []
                for k, G, H in terms[part]:
                    if p == "v":
                        const, log, e = s_add(s_mul(ast.Constant(k), G), H), s_mul(ast.Constant(k), H), k - 1
                    else:
                        const, log, e = diff(G, leaf(p)), diff(H, leaf(p)), k
                    coef = None if const is None else entry(const)
                    if log is not None:
                        coef = s_add(coef, ast.BinOp(entry(log), ast.Mult(), ast.Name(log_name)))
                    if coef is not None:
                        powers.append((e, coef))
                # The sum is v^m (...), m the lowest power unless the sample has no such power.
                tree = power_sum(powers, None, min(powers[0][0], top)) if powers else None
                if tree is not None:
                    P.sample.check(f"{where}: partial in {p}", tree)
                pair.append(tree)
            sums.append(tuple(pair))
        P.sums.append(sums)
    return P


FACTORS = "f"  # the per-table factors of the weights as mode_weights_at names them


def hoist(tree, invariant, factors, index):
    """tree with each largest subtree that reads only invariant names and table slots replaced by
    f[i], its definition appended to factors (identical subtrees share one i).  The rest of the
    tree keeps its grouping, so evaluating the factors first gives the same bits."""

    def fixed(node):
        return names(node) <= invariant and not isinstance(node, ast.Call)

    def walk(node):
        if fixed(node):
            if not names(node) and not slots_read(node):
                return node  # a constant
            key = ast.dump(node)
            if key not in index:
                index[key] = len(factors)
                factors.append(node)
            return ast.Subscript(ast.Name(FACTORS), ast.Constant(index[key]))
        if isinstance(node, ast.BinOp):
            return ast.BinOp(walk(node.left), node.op, walk(node.right))
        if isinstance(node, ast.UnaryOp):
            return ast.UnaryOp(node.op, walk(node.operand))
        if isinstance(node, ast.Call):
            return ast.Call(node.func, [walk(a) for a in node.args], [])
        return node

    return None if tree is None else walk(tree)


class Series:
    """Everything the header is generated from, checked: the parsed definitions and sums."""


def build(data):
    """The series of the data file, every definition checked; raises SeriesError on the first fault."""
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
    partials = derive_partials(data, stage1, slots, stage2)
    # Stage 2 split: the factors that depend on the table alone, then the sums over one sample.
    invariant = set(mw["table"])
    for name in mw["sample"]:
        if names(stage2.defs[name]) <= invariant:
            invariant.add(name)
    factors, index = [], {}
    hoisted = [
        (mode, hoist(r, invariant, factors, index), hoist(i, invariant, factors, index)) for mode, r, i in weights
    ]
    for tree in factors:
        if names(tree) & {"v"}:
            raise SeriesError("mode_weights: a factor reads v")
    series = Series()
    series.factors, series.hoisted = factors, hoisted
    series.energetics, series.functions = energetics, functions
    series.stage1, series.slots, series.stage2, series.single = stage1, slots, stage2, single
    series.weights, series.partials = weights, partials
    return series


def generate(data):
    """The header's text."""
    series = build(data)
    energetics, functions = series.energetics, series.functions
    stage1, slots, stage2, single = series.stage1, series.slots, series.stage2, series.single
    weights, partials = series.weights, series.partials
    partial_count = len(partials.variables) * WEIGHTS
    out = []
    w = out.append

    w("// clang-format off")
    w("#pragma once")
    w("// The 4PN series: energetics, the two-stage mode weights, their two-stage partials and the")
    w("// single-stage form of the probe.  Generated by src/pn/generate_series.py from")
    w("// src/pn/pn4_series.toml, which holds every constant: edit the data file and regenerate, never")
    w("// this header.  The partials are differentiated from the weight tables by the generator.")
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
    w(f"inline constexpr int mode_factor_count = {len(series.factors)};  // per-table factors of mode_weights_at")
    w(f"inline constexpr int dmode_coeff_count = {len(partials.entries)};  // doubles per source-point partials table")
    w(f"inline constexpr int dmode_weight_count = {partial_count};  // partials of dmode_weights, slot 4 j + p")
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

    w("// Stage 2 in two steps: mode_weight_factors forms once per table every factor of the weights")
    w("// that depends on the table alone, mode_weights_at sums the factors against the powers of one")
    w("// sample.  The factors are the series' own subexpressions, so a caller that forms them once for")
    w("// many samples gets the same bits as mode_weights, which takes the two steps in turn.")
    w("inline void mode_weight_factors(const double* t, double* f) {")
    out.extend(stage2.prologue(series.factors))
    for i, tree in enumerate(series.factors):
        w(f"  f[{i}] = {cpp(tree)};")
    w("}")
    w("")
    log = partials.log_name
    at_args = f"double* re, double* im, double v, double {log}"
    w(f"// One sample with {log} = log(v) given; slot s goes to re[s * S] and im[s * S], so that a tile")
    w("// of S samples fills slot-major rows (S = 1 for one sample).")
    w("template <int S>")
    w(f"inline void mode_weights_at(const double* f, {at_args}) {{")
    parts = [p for _, r, i in series.hoisted for p in (r, i) if p is not None]
    out.extend(line for line in partials.sample.prologue(parts) if not line.startswith(f"  const double {log} ="))
    for j, (mode, re_, im_) in enumerate(series.hoisted):
        w(f"  // {mode}{' stripped of delta' if j == 7 else ''}")
        w(f"  re[{j} * S] = {cpp(re_) if re_ is not None else '0.0'};")
        w(f"  im[{j} * S] = {cpp(im_) if im_ is not None else '0.0'};")
    w("}")
    w("")
    w("// Stage 2: the eight weights h_j(v) = re[j] + i im[j] from a table filled by mode_coeffs.")
    w("inline void mode_weights(const double* t, double* re, double* im, double v) {")
    w("  double f[mode_factor_count];")
    w("  mode_weight_factors(t, f);")
    w("  mode_weights_at<1>(f, re, im, v, std::log(v));")
    w("}")
    w("")

    w(f"// Partials, stage 1: the {len(partials.entries)}-double table of one source point, each entry a factor")
    w("// that depends on the source point alone, differentiated from the weight tables by the generator.")
    w("// With h_j = N sum_k (A_k + B_k ln v) v^k, the entries run over the weights j, the variables")
    w("// p = v, q, chi1z, chi2z, the real then the imaginary part and the powers k in turn: for v,")
    w("// k N A_k + N B_k and then k N B_k (the factor of ln v); for the others, d(N A_k)/dp and then")
    w("// d(N B_k)/dp.  Entries that vanish identically are left out.")
    w("inline void dmode_coeffs(double* d, double q, double chi1z, double chi2z) {")
    w("  double t[mode_coeff_count];")
    w("  mode_coeffs(t, q, chi1z, chi2z);")
    out.extend(partials.family.prologue(partials.entries))
    for i, tree in enumerate(partials.entries):
        w(f"  d[{i}] = {cpp(tree)};")
    w("}")
    w("")
    w(f"// Partials, stage 2 with {log} = log(v) given and slot s at re[s * S], im[s * S], as mode_weights_at.")
    w("template <int S>")
    w(f"inline void dmode_weights_at(const double* d, {at_args}) {{")
    parts = [t for sums in partials.sums for pair in sums for t in pair if t is not None]
    out.extend(line for line in partials.sample.prologue(parts) if not line.startswith(f"  const double {log} ="))
    for j, sums in enumerate(partials.sums):
        mode = weights[j][0]
        for p, (re_, im_) in enumerate(sums):
            s = len(partials.variables) * j + p
            w(f"  // {mode}{' stripped of delta' if j == 7 else ''}, d/d{partials.variables[p]}")
            w(f"  re[{s} * S] = {cpp(re_) if re_ is not None else '0.0'};")
            w(f"  im[{s} * S] = {cpp(im_) if im_ is not None else '0.0'};")
    w("}")
    w("")
    w(f"// Partials, stage 2: slot s = {len(partials.variables)} j + p holds d h_j / d u_p = re[s] + i im[s] at v,")
    w(f"// u = ({', '.join(partials.variables)}), from a table filled by dmode_coeffs.")
    w("inline void dmode_weights(const double* d, double* re, double* im, double v) {")
    w("  dmode_weights_at<1>(d, re, im, v, std::log(v));")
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
