"""NumPy references that the tests and the benchmarks share, each written once: the 4PN series, the
extension-pack builder, theta_contract_grad and mr_segment_grad."""
