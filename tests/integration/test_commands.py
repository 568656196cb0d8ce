"""The commands the README starts with: the demo's options, and tools/sid's check of a native host."""

import glob
import os
import re
import shlex
import subprocess
import sys

import pytest

from examples import demo, kernel_tour
from tests.helpers import REPO, child_pythonpath

# The demo as `python3 -m examples.demo` runs it, and as tools/demo does (the script's path).
MODULE, SCRIPT = ["-m", "examples.demo"], [str(REPO / "examples" / "demo.py")]


@pytest.mark.parametrize(
    "launch, args",
    [
        (MODULE, ["--help"]),
        (MODULE, ["--kernels", "--help"]),
        (SCRIPT, ["--help"]),
        (SCRIPT, ["--batch", "16", "--kernels", "-h"]),
    ],
    ids=["-m --help", "-m --kernels --help", "script --help", "script --batch 16 --kernels -h"],
)
def test_the_demos_help_lists_kernels_and_runs_nothing(launch, args):
    """--help names --kernels and the tour's file, and prints only the help wherever it stands: before,
    `--kernels --help` through tools/demo ran the whole tour."""
    env = dict(os.environ, PYTHONPATH=child_pythonpath())
    done = subprocess.run([sys.executable, *launch, *args], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: ") and not done.stderr, (done.stdout, done.stderr)
    options = done.stdout.partition("\noptions:\n")[2]
    assert re.search(r"^  --kernels +tour the individual kernels", options, re.M), options
    assert "examples/kernel_tour.py" in " ".join(options.split()), options
    assert "dizevezaze:" not in done.stdout  # the first line either run prints


@pytest.mark.parametrize(
    "args, runs",
    [
        (["--kernels"], "tour"),
        (["--batch", "16", "--kernels"], "tour"),
        (["--kernels", "--repeats=2", "--plot", "never.png"], "tour"),
        (["--batch=16"], "chain"),
    ],
    ids=["alone", "last", "first, beside every other option", "absent"],
)
def test_kernels_anywhere_among_the_options_runs_the_tour(monkeypatch, args, runs):
    """--kernels runs the tour instead of the chain in any position and beside the chain's options (which
    do not apply to it); before, anywhere but first through tools/demo it was an unrecognized argument."""
    ran = []
    monkeypatch.setattr(kernel_tour, "kernel_tour", lambda: ran.append("tour"))
    monkeypatch.setattr(demo, "run", lambda parser, args: ran.append("chain"))
    monkeypatch.setattr(sys, "argv", ["demo", *args])
    demo.main()
    assert ran == [runs]


SID = REPO / "tools" / "sid"


def sid_native_packages():
    """NATIVE_PACKAGES of tools/sid: the packages its native check looks for."""
    listed = re.search(r"^NATIVE_PACKAGES=\(\n(.*?)\n\)$", SID.read_text(), re.M | re.S)
    assert listed, "no NATIVE_PACKAGES in tools/sid"
    return listed[1].split()


def test_the_native_check_looks_for_the_readmes_native_packages():
    """The README's package list for a native build and the packages `tools/sid native` checks are one list."""
    readme = (REPO / "README.md").read_text()
    section = readme.partition("\n## Building natively\n")[2]
    listed = re.search(r"\(Debian sid: `([^`]*)`", section)
    assert listed, "no package list in the README's 'Building natively'"
    assert listed[1].split() == sid_native_packages()


STAMP = "/.dizevezaze-packages"


def all_mounts_private():
    """Whether no mount of this process propagates to another namespace (mountinfo tags shared ones)."""
    with open("/proc/self/mountinfo") as f:
        return not any(" shared:" in line for line in f)


# Inside the toolchain root every package of tools/sid's list is installed: with the root's stamp hidden (so
# that tools/sid takes it for a host of its own) and `hidden` directories emptied, in a mount namespace of the
# command's own, `tools/sid native` passes or names what the emptied directories held.
@pytest.mark.skipif(
    not os.path.isfile(STAMP) or os.geteuid() != 0 or not all_mounts_private(),
    reason="needs the toolchain root, run as root through tools/sid run (private mounts)",
)
@pytest.mark.parametrize(
    "hidden, lacks",
    [
        ([], None),
        (["/usr/lib/cmake/pybind11"], "pybind11-dev"),  # its CMake package
        (["/usr/include/pybind11"], "pybind11-dev"),  # its headers
        (glob.glob("/usr/lib/*-linux-gnu/cmake/Kokkos"), "libkokkos-dev"),
        (glob.glob("/usr/include/python3.14*"), "python3-dev"),
    ],
    ids=["everything", "pybind11's CMake package", "pybind11's headers", "Kokkos", "Python's headers"],
)
def test_a_host_with_the_native_packages_builds_natively(hidden, lacks):
    """A host holding every package of the native list (the root, its stamp hidden) passes the check, and
    `tools/sid run` then runs natively; before, it was sent to the root for lack of pybind11's Python
    module, which pybind11-dev does not ship.  A host lacking a part of one names that package."""
    with open(STAMP) as f:
        assert set(sid_native_packages()) <= set(f.read().split()), "the root lacks a package of the native list"
    assert all(os.path.isdir(d) for d in hidden) and (hidden or lacks is None), hidden
    empty = "".join(f"mount -t tmpfs none {shlex.quote(d)} && " for d in hidden)
    script = (
        f"mount --bind /dev/null {STAMP} && {empty}"
        f"{shlex.quote(str(SID))} native && env -u DIZEVEZAZE_NATIVE {shlex.quote(str(SID))} run sh -c "
        f"'test -f {STAMP} || echo native'"
    )
    # The command alone, not the module: no preloaded sanitizer runtime.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c", script],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    if lacks is None:
        assert (done.returncode, done.stdout, done.stderr) == (0, "native\n", "")
    else:
        assert done.returncode == 1 and done.stdout == "", (done.stdout, done.stderr)
        assert done.stderr == f"sid: this host lacks {lacks}: tools/sid run uses the root\n"
