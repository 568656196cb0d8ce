"""Synthetic scalar-map models shared by the map and gradient tests."""

import numpy as np
import pytest

# Term and training-point counts on the boundaries of the pairwise sum.
BOUNDARY_COUNTS = (0, 7, 8, 15, 16, 128, 129, 271, 272)
MAP_NAMES = ("swsph_scalar_map", "swsph_scalar_map_grad")
ARG_NAMES = ("thetas", "terms", "trend", "alpha", "U", "ls", "L0", "chi_lo", "chi_hi", "A0", "degree")


def make_model(rng, nt, n_train, degree, chi=(-0.9, 0.95)):
    """A model whose terms and weights spread over many magnitudes, so any other summation order shows."""
    return {
        "terms": rng.integers(0, degree + 1, size=(nt, 3)).astype(np.int32),
        "trend": rng.normal(size=nt) * np.exp(3 * rng.normal(size=nt)),
        "alpha": rng.normal(size=n_train) * np.exp(3 * rng.normal(size=n_train)),
        "U": np.column_stack(
            [rng.uniform(-1.3, 1.3, n_train), rng.uniform(-1, 1, n_train), rng.uniform(-1.2, 1.2, n_train)]
        ),
        "ls": np.array([0.45, 0.6, 0.8]),
        "L0": 1.7,
        "chi_lo": chi[0],
        "chi_hi": chi[1],
        "A0": 0.6,
        "degree": degree,
    }


def make_thetas(rng, B):
    """Rows (log q, chi1z, chi2z)."""
    return np.column_stack([rng.uniform(-2.0, 2.0, B), rng.uniform(-0.9, 0.9, B), rng.uniform(-0.9, 0.9, B)])


def call_args(thetas, model):
    """The positional arguments in the functions' order."""
    return (thetas, *(model[name] for name in ARG_NAMES[1:]))


def model_args(model):
    """The model's part of the arguments, as the oracle takes it."""
    return tuple(model[name] for name in ARG_NAMES[1:])


# (nt, n_train, degree, (chi_lo, chi_hi), B): every boundary count appears as nt and as n_train.
ORACLE_CASES = [
    pytest.param(0, 0, 3, (-0.9, 0.95), 4, id="empty"),
    pytest.param(7, 272, 7, (-0.9, 0.95), 5, id="nt7-n272-deg7"),
    pytest.param(8, 271, 1, (-0.9, 0.95), 5, id="nt8-n271-deg1"),
    pytest.param(15, 129, 0, (-0.9, 0.95), 5, id="nt15-n129-deg0"),
    pytest.param(16, 128, 7, (0.4, 0.4), 5, id="nt16-n128-span-equal"),
    pytest.param(128, 16, 2, (0.9, -0.9), 5, id="nt128-n16-span-inverted"),
    pytest.param(129, 15, 7, (np.nan, 0.9), 5, id="nt129-n15-span-nan"),
    pytest.param(271, 8, 5, (-0.9, 0.95), 5, id="nt271-n8"),
    pytest.param(272, 7, 7, (-0.9, 0.95), 5, id="nt272-n7"),
    pytest.param(20, 30, 4, (-0.9, 0.95), 0, id="B0"),
]
