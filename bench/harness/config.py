"""Paths and settings every part of the harness shares."""

from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
BENCH = Path(__file__).resolve().parents[1]
THREADS = (1, 8)
DTYPES = {"64": (np.float64, np.complex128), "32": (np.float32, np.complex64)}
