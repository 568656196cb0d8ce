"""PN surface: the introspection functions and the generated series header."""

import subprocess
import sys
from pathlib import Path

from redivazidaduv import dizevezaze as dz

REPO = Path(__file__).resolve().parents[2]


def test_pack_device_available():
    assert dz.pack_device_available() is False


def test_pack_kernel_names():
    names = dz.pack_kernel_names()
    assert names == ("fused_pieces_weights", "fused_median", "fused_blend", "fused_project")
    assert all(type(n) is str for n in names)
    assert names is not dz.pack_kernel_names()


def test_series_header_is_generated_from_the_data_file():
    script = REPO / "src" / "pn" / "generate_series.py"
    proc = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True, check=False)
    assert proc.returncode == 0, proc.stderr
