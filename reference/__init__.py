"""NumPy references that the tests and the benchmarks share: the 4PN series and the extension-pack
builder, each written once."""
