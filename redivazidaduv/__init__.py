"""ZEDI surrogate waveforms; the compiled engine is ``redivazidaduv.dizevezaze``."""
