"""ZEDI surrogate waveforms; the compiled engine is ``redivazidaduv.dizevezaze``."""

from redivazidaduv import _openmp

# The engine loads the OpenMP runtime: its defaults (see _openmp) must be in place by then.
_openmp.install(__name__ + ".dizevezaze")
