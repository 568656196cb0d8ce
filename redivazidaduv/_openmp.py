"""The OpenMP runtime's defaults for the engine, chosen where the user has chosen nothing.

The OpenMP runtime reads its environment once, when it is loaded, and it is loaded with the engine
(``redivazidaduv.dizevezaze``).  Importing the engine therefore goes through a loader that sets the
defaults below for the duration of that load and restores the environment afterwards: the runtime
sees them, and nothing else in the process or its children does.

Why: an idle OpenMP worker of GNU's runtime spins for milliseconds before it sleeps.  Between two
launches of the engine's kernels a call spends time in Python, and with spinning workers every core
stays busy all along: a process that shares the cores (another job, a busy core, the other workers
of a process pool) then holds back a spinning worker, and every launch waits for it.  Passive
workers sleep when they have nothing to do and the kernel wakes them for the next launch.

A user's own choice always wins: any of USER_SETTINGS in the environment keeps the defaults out.
The team size is left to the runtime, which sizes it to the process's CPU affinity mask (or to
``OMP_NUM_THREADS`` / ``KOKKOS_NUM_THREADS``).  If another library loaded the runtime before the
engine, the defaults can no longer take effect: one warning says so, and the import goes on.
"""

import contextlib
import ctypes
import importlib.abc
import importlib.machinery
import os
import sys
import warnings

DEFAULTS = {"OMP_WAIT_POLICY": "passive"}
# How idle workers wait, as the user may set it: either variable means the user has chosen.
USER_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")
RUNTIME = "libgomp.so.1"


def runtime_loaded():
    """Whether the OpenMP runtime is already in this process (without loading it)."""
    try:
        ctypes.CDLL(RUNTIME, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
    except OSError:
        return False
    return True


def chosen_defaults():
    """The defaults to set for the runtime's load: none where the user chose, or where it is too late."""
    if any(name in os.environ for name in USER_SETTINGS):
        return {}
    if runtime_loaded():
        settings = ", ".join(f"{k}={v}" for k, v in DEFAULTS.items())
        warnings.warn(
            f"the OpenMP runtime was loaded before redivazidaduv.dizevezaze, so its default {settings} "
            "does not apply; set it in the environment before the first import to choose",
            RuntimeWarning,
            stacklevel=2,
        )
        return {}
    return dict(DEFAULTS)


_decided = False  # the engine's first load settled the runtime's settings for the process


@contextlib.contextmanager
def defaults_for_load():
    """Sets the chosen defaults while the engine first loads, then restores the environment."""
    global _decided
    chosen = {} if _decided else chosen_defaults()
    os.environ.update(chosen)
    try:
        yield chosen
    finally:
        _decided = True
        for name in chosen:
            os.environ.pop(name, None)


class _Loader(importlib.abc.Loader):
    """The engine's own extension loader, run with the runtime's defaults in the environment."""

    def __init__(self, inner):
        self.inner = inner

    def create_module(self, spec):
        with defaults_for_load():
            return self.inner.create_module(spec)

    def exec_module(self, module):
        self.inner.exec_module(module)


class _Finder(importlib.abc.MetaPathFinder):
    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path, target=None):
        if fullname != self.name:
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path, target)
        if spec is not None and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            spec.loader = _Loader(spec.loader)
        return spec


def install(engine):
    """Routes the import of the extension module `engine` (a full name) through the defaults."""
    if not any(isinstance(f, _Finder) and f.name == engine for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder(engine))
