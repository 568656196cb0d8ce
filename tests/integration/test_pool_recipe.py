"""The README's pool recipe, run as written in a spawn pool driving an ensemble sampler, with a short run."""

import re

import numpy as np
import pytest

from tests.helpers import REPO

# The run shortened for a test: fewer workers and steps; everything else is the README's text.
SHORTER = {"Pool(8,": "Pool(2,", "run_mcmc(start, 1000)": "run_mcmc(start, 3)", "discard=500": "discard=1"}


def readme_recipe():
    blocks = re.findall(r"^```python\n(.*?)^```", (REPO / "README.md").read_text(), re.S | re.M)
    (recipe,) = [b for b in blocks if 'get_context("spawn")' in b]
    for old, new in SHORTER.items():
        assert recipe.count(old) == 1, old
        recipe = recipe.replace(old, new)
    return recipe


def test_the_readme_pool_recipe_runs(run_threads, tmp_path):
    pytest.importorskip("emcee")  # the recipe's sampler
    script = tmp_path / "recipe.py"
    script.write_text(readme_recipe())
    # runpy gives the script a __main__ with a file, which the spawned workers import again.
    out = run_threads(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')", threads=(1,))[1]
    mean = np.array(re.fullmatch(r"posterior mean \[(.*)\]\n", out)[1].split(), float)
    assert mean.shape == (3,) and ((1 <= mean[0]) & (mean[0] <= 4) & (np.abs(mean[1:]) <= 0.5).all()), out
