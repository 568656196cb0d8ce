"""PN surface: the introspection functions and the generated series header."""

import subprocess
import sys
from pathlib import Path

from redivazidaduv import dizevezaze as dz

REPO = Path(__file__).resolve().parents[2]


def test_pack_device_available():
    assert dz.pack_device_available() is False
    assert dz.pack_device_available.__doc__.startswith("pack_device_available() -> bool\n")


def test_pack_kernel_names():
    names = dz.pack_kernel_names()
    assert names == ("fused_pieces_weights", "fused_median", "fused_blend", "fused_project")
    assert all(type(n) is str for n in names)
    assert names is not dz.pack_kernel_names()
    assert dz.pack_kernel_names.__doc__.startswith("pack_kernel_names() -> tuple[str, str, str, str]\n")


def test_probe_signatures():
    number = "typing.SupportsFloat | typing.SupportsIndex"
    args = ", ".join(f"{n}: {number}" for n in ("v", "q", "chi1z", "chi2z"))
    assert dz.pn4_probe2.__doc__.startswith(f"pn4_probe2({args}) -> ")
    assert dz.pn4_probe.__doc__.startswith(f"pn4_probe({args}) -> ")
    assert dz.pn4_probe2.__doc__.rstrip().endswith("Two-stage weight probe: (8,) complex at one v (gate vs Python).")


def test_series_header_is_generated_from_the_data_file():
    script = REPO / "src" / "pn" / "generate_series.py"
    proc = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr
