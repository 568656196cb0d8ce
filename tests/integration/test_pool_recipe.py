"""The README's pool recipe, run as written in a spawn pool driving an ensemble sampler, with a short run."""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from tests.helpers import REPO

# The run shortened for a test: fewer workers and steps; everything else is the README's text.
SHORTER = {"Pool(8,": "Pool(2,", "run_mcmc(seeded, 1000)": "run_mcmc(seeded, 3)", "discard=500": "discard=1"}


def readme_recipe():
    blocks = re.findall(r"^```python\n(.*?)^```", (REPO / "README.md").read_text(), re.S | re.M)
    (recipe,) = [b for b in blocks if 'get_context("spawn")' in b]
    for old, new in SHORTER.items():
        assert recipe.count(old) == 1, old
        recipe = recipe.replace(old, new)
    return recipe


def test_the_readme_pool_recipe_runs_and_repeats(run_threads, tmp_path):
    """Two runs print the same numbers: the sampler is seeded."""
    pytest.importorskip("emcee")  # the recipe's sampler
    script = tmp_path / "recipe.py"
    script.write_text(readme_recipe())
    # runpy gives the script a __main__ with a file, which the spawned workers import again.
    run = f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')"
    out, again = (run_threads(run, threads=(1,))[1] for _ in range(2))
    mean = np.array(re.fullmatch(r"posterior mean \[(.*)\]\n", out)[1].split(), float)
    assert mean.shape == (3,) and ((1 <= mean[0]) & (mean[0] <= 4) & (np.abs(mean[1:]) <= 0.5).all()), out
    assert again == out


@pytest.mark.parametrize(
    "where, says",
    [
        ("examples-missing", "ModuleNotFoundError: No module named 'examples'"),
        ("refused-environment", "ImportError: KOKKOS_DISABLE_WARNINGS='maybe' is not a boolean"),
    ],
    ids=["examples-missing", "refused-environment"],
)
def test_the_readme_pool_recipe_fails_at_once_where_its_workers_cannot_start(tmp_path, where, says):
    """Saved where `examples` does not import, or run in an environment the engine refuses, the recipe
    stops at once with that one error: a pool would start a new worker for each that dies, for ever."""
    pytest.importorskip("emcee")
    import redivazidaduv

    script = tmp_path / "recipe.py"
    script.write_text(readme_recipe())
    env = dict(os.environ, OMP_PROC_BIND="false")
    if where == "examples-missing":
        # The package alone on the path (a link to it, wherever it lives: the checkout holds `examples`).
        alone = tmp_path / "package"
        alone.mkdir()
        (alone / "redivazidaduv").symlink_to(Path(redivazidaduv.__file__).resolve().parent)
        env["PYTHONPATH"] = str(alone)
    else:
        from tests.helpers import child_pythonpath

        env["PYTHONPATH"] = child_pythonpath()
        env["KOKKOS_DISABLE_WARNINGS"] = "maybe"
    proc = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60
    )
    assert proc.returncode != 0 and says in proc.stderr, proc.stderr[-3000:]
    assert proc.stderr.count("Traceback") <= 1, proc.stderr[-3000:]
