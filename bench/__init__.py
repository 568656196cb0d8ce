"""Benchmarks: one `bench_<subsystem>.py` per subsystem on the shared harness, each run as a module from the
checkout root (`python3 -m bench.bench_glue`)."""
