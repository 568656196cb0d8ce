"""Fixtures shared by the tests of every subsystem."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tests.helpers import REPO, build_tree, child_pythonpath


@pytest.fixture(params=[np.float64, np.float32], ids=["64", "32"])
def dtype(request):
    """Element type of the 64 and 32 twins."""
    return request.param


@pytest.fixture
def rng():
    return np.random.default_rng(20_260_611)


@pytest.fixture
def run_threads():
    """run(code, threads=(1, 8)) -> {threads: stdout}: code run by a fresh interpreter per count.

    Each child imports the module from the build tree with KOKKOS_NUM_THREADS set; a non-zero
    exit (an exception or a crash) fails the test with the child's stderr.
    """

    def run(code, threads=(1, 8), timeout=600):
        outputs = {}
        for n in threads:
            env = dict(os.environ, KOKKOS_NUM_THREADS=str(n), OMP_PROC_BIND="false")
            env["PYTHONPATH"] = child_pythonpath()
            proc = subprocess.run(
                [sys.executable, "-c", code],
                cwd=REPO,
                env=env,
                capture_output=True,
                text=True,
                timeout=timeout,
            )
            assert proc.returncode == 0, f"KOKKOS_NUM_THREADS={n}: exit {proc.returncode}\n{proc.stderr}"
            outputs[n] = proc.stdout
        return outputs

    return run


@pytest.fixture(params=["", "_host", "_serial"], ids=["openmp", "host", "serial"])
def twin(request):
    """twin(name) -> the module callable of that twin: name itself, name_host or name_serial."""
    from redivazidaduv import dizevezaze as dz

    return lambda name: getattr(dz, name + request.param)


THREAD_SNIPPET = """
import os
import numpy as np
from redivazidaduv import dizevezaze as dz
inp = dict(np.load({inp!r}))
out = {{}}
{code}
np.savez({out!r} + os.environ["KOKKOS_NUM_THREADS"] + ".npz", **{{k: np.asarray(v) for k, v in out.items()}})
"""


@pytest.fixture
def across_threads(run_threads, tmp_path):
    """across(code, **arrays) -> the arrays that code stores in the dict `out`, the same bits at 1 and 8 threads.

    The snippet runs in a fresh interpreter per thread count with `np`, `dz` and the dict `inp`
    of the given arrays; the outputs of the two runs must agree bit for bit (NaN payloads
    included).  The one-thread outputs are returned, for comparison with an oracle.
    """

    def across(code, **arrays):
        inp, out = tmp_path / "threads_in.npz", tmp_path / "threads_out_"
        np.savez(inp, **arrays)
        run_threads(THREAD_SNIPPET.format(inp=str(inp), out=str(out), code=textwrap.dedent(code)))
        results = {n: dict(np.load(f"{out}{n}.npz")) for n in (1, 8)}
        assert results[1].keys() == results[8].keys()
        for key, one in results[1].items():
            eight = results[8][key]
            assert one.dtype == eight.dtype and one.shape == eight.shape, key
            assert one.tobytes() == eight.tobytes(), f"{key}: 1 and 8 threads differ"
        return results[1]

    return across


@pytest.fixture(scope="session")
def kernel_labels(tmp_path_factory):
    """labels(code) -> {key: list of the labels of the launches after the snippet's label(key)}.

    The snippet runs in a fresh interpreter with the test build's Kokkos Tools probe loaded and
    files the launches that follow each label(key) call under that key, in order; launches
    before the first label(key) and Kokkos's own internal ones are left out.  With regions=True
    the probe also stands in for the OpenMP runtime's region entry, and each launch is a (label,
    [thread count of each parallel region it opened]) pair: [1] on the calling thread, [team size]
    on the team.  `threads` sets KOKKOS_NUM_THREADS.
    """
    build = build_tree()
    probe = build / "tools" / "label_probe.so" if build else None
    if probe is None or not probe.exists():
        pytest.skip("the Kokkos Tools probe is built with the C++ tests")

    def labels(code, regions=False, threads=None):
        logs = tmp_path_factory.mktemp("labels")
        env = dict(os.environ, KOKKOS_TOOLS_LIBS=str(probe), OMP_PROC_BIND="false")
        env.pop("DIZEVEZAZE_LABEL_LOG", None)
        if threads is not None:
            env["KOKKOS_NUM_THREADS"] = str(threads)
        if regions:
            env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), str(probe)) if p)
        env["PYTHONPATH"] = child_pythonpath()
        prelude = textwrap.dedent(
            f"""
            import os
            from redivazidaduv import dizevezaze as dz
            KEYS = []
            def label(key):
                KEYS.append(key)
                os.environ["DIZEVEZAZE_LABEL_LOG"] = os.path.join({str(logs)!r}, str(len(KEYS)))
                with open(os.path.join({str(logs)!r}, "keys"), "a") as f:
                    f.write(key + "\\n")
            """
        )
        proc = subprocess.run(
            [sys.executable, "-c", prelude + code], cwd=REPO, env=env, capture_output=True, text=True, timeout=300
        )
        assert proc.returncode == 0, proc.stderr
        keys = (logs / "keys").read_text().splitlines() if (logs / "keys").exists() else []
        out = {}
        for i, key in enumerate(keys, 1):
            log = logs / str(i)
            launches = []  # [label, thread count of each region it opened]
            for line in log.read_text().splitlines() if log.exists() else []:
                if line.startswith("\tregion "):
                    if launches:
                        launches[-1][1].append(int(line.split()[1]))
                else:
                    launches.append((line, []))
            launches = [(name, threads) for name, threads in launches if not name.startswith("Kokkos::")]
            out[key] = launches if regions else [name for name, _ in launches]
        return out

    return labels
