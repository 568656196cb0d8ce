"""Agreement of our results with NumPy's, and the identity of a result (digest and size)."""

import hashlib
import math

import numpy as np


class Disagreement(Exception):
    """Our result differs from the NumPy baseline beyond the tolerance."""


def rel_error(ours, ref):
    """(ok, err): err is the largest |ours - ref| over the largest finite |ref| (absolute when that is
    0; equal values, including infinities, and NaN on both sides are no difference).  Tolerance by
    the less precise of the two dtypes: double within 1e-10 per element (rtol 1e-10, atol 1e-10 of
    the largest value), single or half err <= 1e-4, integers exactly equal."""
    ours, ref = np.asarray(ours), np.asarray(ref)
    if ours.shape != ref.shape:
        return False, math.inf
    if ref.size == 0:
        return True, 0.0
    inexact = [np.finfo(a.dtype).eps for a in (ours, ref) if np.issubdtype(a.dtype, np.inexact)]
    if not inexact:
        err = float(np.max(np.abs(ours.astype(np.float64) - ref.astype(np.float64))))
        return err == 0.0, err
    with np.errstate(invalid="ignore", over="ignore"):
        same = (ours == ref) | (np.isnan(ours) & np.isnan(ref))
        diff = np.where(same, 0.0, np.abs(ours - ref))  # NaN or inf where only one side is finite
        magnitude = np.where(same, 0.0, np.abs(ref))
    scale = float(np.max(np.abs(ref), where=np.isfinite(ref), initial=0.0))
    err = float(np.max(diff)) / (scale or 1.0)
    if not math.isfinite(err):
        return False, err
    if max(inexact) < 1e-10:
        return bool(np.all(diff <= 1e-10 * (scale + magnitude))), err
    return err <= 1e-4, err


def agree(ours, ref, dtype=None, what="result"):
    """The default check of a Case: {"max rel err": err} over every output (an array or a tuple of
    arrays, see `rel_error`), or Disagreement naming the output that differs.  The case's dtype tag
    is not needed: the tolerance follows the arrays' own dtypes."""
    outs, refs = as_tuple(ours), as_tuple(ref)
    if len(outs) != len(refs):
        raise Disagreement(f"{what}: {len(outs)} outputs against NumPy's {len(refs)}")
    worst = 0.0
    for i, (o, r) in enumerate(zip(outs, refs, strict=True)):
        ok, err = rel_error(o, r)
        if not ok:
            name = what if len(outs) == 1 else f"{what}[{i}]"
            raise Disagreement(f"{name} disagrees with NumPy (rel err {err:.3g})")
        worst = max(worst, err)
    return {"max rel err": worst}


def require(ok, what, err):
    """Disagreement unless ok: for checks made of `rel_error` and the like."""
    if not ok:
        raise Disagreement(f"{what} disagrees with NumPy (rel err {err:.3g})")


def within(tol):
    """A check: every output within `tol` of the largest value of NumPy's (see `rel_error`)."""

    def check(ours, ref, dtype=None):
        worst = 0.0
        for i, (o, r) in enumerate(zip(as_tuple(ours), as_tuple(ref), strict=True)):
            _, err = rel_error(o, r)
            require(err <= tol, f"output {i}", err)
            worst = max(worst, err)
        return {"max rel err": worst}

    return check


def as_tuple(result):
    return tuple(result) if isinstance(result, (tuple, list)) else (result,)


def twin(dz, name, tag):
    """The kernel a case runs: the `_serial` twin for the cases tagged serial."""
    return getattr(dz, name + ("_serial" if tag.endswith("serial") else ""))


def bitwise(ours, ref, dtype=None):
    """The check of the exact kernels: every output the same bits as NumPy's."""
    outs, refs = as_tuple(ours), as_tuple(ref)
    if len(outs) != len(refs):
        raise Disagreement(f"{len(outs)} outputs against NumPy's {len(refs)}")
    for i, (o, r) in enumerate(zip(outs, refs, strict=True)):
        o, r = np.asarray(o), np.asarray(r)
        if o.dtype != r.dtype or o.shape != r.shape or o.tobytes() != r.tobytes():
            raise Disagreement(f"output {i} is not bitwise NumPy's")
    return {"bits differ": 0.0}


def result_info(result):
    """Digest of the result's bytes (to compare the 1- and 8-thread runs) and its size."""
    h = hashlib.blake2b(digest_size=16)
    nbytes = 0
    for a in as_tuple(result):
        a = np.ascontiguousarray(a)
        h.update(a.view(np.uint8).reshape(-1))
        nbytes += a.nbytes
    return {"digest": h.hexdigest(), "out_bytes": nbytes}


# ---------------------------------------------------------------------------------------------
