"""The contract of the launch-path table: calls big enough for the team against one-row calls.

Each subsystem lists its kernels in `tests/<subsystem>/launch_cases.py` as CASES, a list of LaunchCase.
tests/module/test_launch_paths.py runs every case in one interpreter with the Kokkos Tools probe: the
big call's launches must run on the team, a one-row call's on the calling thread, and the one-row
results must equal the big call's rows bit for bit.
"""

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from tests.helpers import REPO

# The modules of the table, as importable names.
MODULES = sorted(f"tests.{p.parent.name}.launch_cases" for p in (REPO / "tests").glob("*/launch_cases.py"))


def leaves(out):
    """The arrays of a result (an array, a scalar, or a tuple, list or dict of them), in order."""
    if isinstance(out, dict):
        return [a for k in sorted(out) for a in leaves(out[k])]
    if isinstance(out, (tuple, list)):
        return [a for item in out for a in leaves(item)]
    return [np.asarray(out)]


def take_rows(args, rows, B):
    """Every ndarray argument whose first axis has length B, at `rows`; the others as they are."""
    return tuple(a[rows] if isinstance(a, np.ndarray) and a.ndim and a.shape[0] == B else a for a in args)


def take_out_rows(out, rows, B):
    """Every array of the result whose first axis has length B, at `rows`; the others as they are."""
    return [a[rows] if a.ndim and a.shape[0] == B else a for a in leaves(out)]


@dataclass
class LaunchCase:
    name: str  # the module attribute, under its parallel name
    make: Callable  # make(B) -> the positional args of a batch of B rows
    take: Callable | None = None  # take(args, rows) -> the args of those rows; default take_rows
    take_out: Callable | None = None  # take_out(out, rows) -> the arrays of those rows; default take_out_rows
    big: int = 256  # B of the call that must run on the team
    kwargs: dict | None = None  # keyword arguments of every call
    call: Callable | None = None  # call(dz, *args, **kwargs) for a method; name is then the case's id

    def id(self):
        return self.name

    def target(self, dz):
        """The callable of the case: the module attribute, or `call` bound to the module."""
        return getattr(dz, self.name) if self.call is None else (lambda *a, **k: self.call(dz, *a, **k))

    def rows_args(self, args, rows):
        return self.take(args, rows) if self.take else take_rows(args, rows, self.big)

    def rows_out(self, out, rows):
        return self.take_out(out, rows) if self.take_out else take_out_rows(out, rows, self.big)
