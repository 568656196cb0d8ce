"""The OpenMP runtime's defaults for the engine, chosen where the user has chosen nothing.

The OpenMP runtime reads its environment once, when it is loaded, and it is loaded with the engine
(``redivazidaduv.dizevezaze``).  Importing the engine therefore goes through a loader that sets the
defaults below for the duration of that load and restores the environment afterwards: the runtime
sees them, and nothing else in the process or its children does.

How idle workers wait (``GOMP_SPINCOUNT=3000``, about 30 us here): GNU's runtime lets an idle worker
spin for milliseconds by default before it sleeps.  Between two calls of the engine a program spends
time in Python, and with spinning workers every core stays busy all along: a process that shares the
cores (another job, a busy core, the other workers of a process pool) then holds back a spinning
worker, and every launch waits for it.  Workers that sleep at once (``OMP_WAIT_POLICY=passive``) free
the cores but make every launch wake them again, also the second launch of one kernel call a few
microseconds after the first.  A short spin is the team that sleeps only after a call: it catches the
launches that follow each other within a call and sleeps between calls.

No binding (``OMP_PROC_BIND=false``, the runtime's own default): this package's users run pools of
processes and share nodes, where threads bound to cores would pile onto the cores that another
process's threads are bound to as well, and an unbound thread goes to whichever core is free.  Kokkos
prints a four-line advice to bind whenever ``OMP_PROC_BIND`` is unset; setting the default while the
engine loads keeps a plain import quiet.

A user's own choice always wins: any of a default's USER_SETTINGS in the environment keeps that default
out.  The team size is left to the runtime, which sizes it to the process's CPU affinity mask (or to
``OMP_NUM_THREADS`` / ``KOKKOS_NUM_THREADS``).  If another library loaded the runtime before the
engine, the runtime's own defaults can no longer take effect: one warning says so, and the import goes
on (Kokkos, which reads ``OMP_PROC_BIND`` when the engine starts it, still gets its default).

The team itself (its size, and every variable Kokkos reads) is settled by the engine as it starts
Kokkos: a value Kokkos would abort on, or a team it cannot run, is refused there with ImportError.
"""

import contextlib
import ctypes
import importlib.abc
import os
import sys
import warnings

DEFAULTS = {"GOMP_SPINCOUNT": "3000", "OMP_PROC_BIND": "false"}
# Per default, the variables by which the user chooses it: any of them set keeps the default out.
USER_SETTINGS = {
    "GOMP_SPINCOUNT": ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT"),  # how idle workers wait
    "OMP_PROC_BIND": ("OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY"),  # binding (places imply it)
}
RUNTIME_ONLY = ("GOMP_SPINCOUNT",)  # read by the runtime alone, so only while it loads
RUNTIME = "libgomp.so.1"


def runtime_loaded():
    """Whether the OpenMP runtime is already in this process (without loading it)."""
    try:
        ctypes.CDLL(RUNTIME, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
    except OSError:
        return False
    return True


def chosen_defaults():
    """The defaults to set for the engine's load: none where the user chose, nor where it is too late."""
    chosen = {k: v for k, v in DEFAULTS.items() if not any(name in os.environ for name in USER_SETTINGS[k])}
    late = [k for k in RUNTIME_ONLY if k in chosen]
    if late and runtime_loaded():
        settings = ", ".join(f"{k}={chosen.pop(k)}" for k in late)
        warnings.warn(
            f"the OpenMP runtime was loaded before redivazidaduv.dizevezaze, so its default {settings} "
            "does not apply; set it in the environment before the first import to choose",
            RuntimeWarning,
            stacklevel=2,
        )
    return chosen


_decided = False  # the engine's first load settled the runtime's settings for the process


def settle():
    """The defaults for the engine's first load in this process; none for a later load."""
    global _decided
    chosen = {} if _decided else chosen_defaults()
    _decided = True
    return chosen


@contextlib.contextmanager
def in_environment(settings):
    """`settings` in the environment for the duration, then removed again."""
    os.environ.update(settings)
    try:
        yield
    finally:
        for name in settings:
            os.environ.pop(name, None)


class _Loader(importlib.abc.Loader):
    """The engine's own extension loader, run with the defaults in the environment: the runtime reads
    its variables when the extension is loaded, Kokkos reads its own when the module starts it."""

    def __init__(self, inner):
        self.inner = inner
        self.chosen = {}

    def create_module(self, spec):
        self.chosen = settle()
        with in_environment(self.chosen):
            return self.inner.create_module(spec)

    def exec_module(self, module):
        # The extension, and with it the runtime, is loaded by now; Kokkos starts in exec_module.
        with in_environment(self.chosen):
            self.inner.exec_module(module)


class _Finder(importlib.abc.MetaPathFinder):
    """First on sys.meta_path: asks the finders after it where the engine is, whichever of them finds it
    (the path finder, or an editable install's own), and routes its loading through the defaults."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path, target=None):
        if fullname != self.name:
            return None
        for finder in list(sys.meta_path):
            find = getattr(finder, "find_spec", None)
            if isinstance(finder, _Finder) or find is None:
                continue
            found = find(fullname, path, target)
            if found is not None:
                if hasattr(found.loader, "create_module") and hasattr(found.loader, "exec_module"):
                    found.loader = _Loader(found.loader)
                return found
        return None


def install(engine):
    """Routes the import of the extension module `engine` (a full name) through the defaults."""
    if not any(isinstance(f, _Finder) and f.name == engine for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder(engine))
