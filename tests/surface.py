"""The module's registered surface: every public name, in registration order.

The explicit expected list (not derived from the module): the oracle for the registration order.
"""

import numpy as np

GLUE = [
    "fmin_starts64",
    "span_pack64",
    "scatter64",
    "scatter32",
    "scatterc64",
    "scatterc32",
    "scatterb",
    "grid_bounds64",
]
# The scatter names of GLUE and their element types.
SCATTER = {
    "scatter64": np.float64,
    "scatter32": np.float32,
    "scatterc64": np.complex128,
    "scatterc32": np.complex64,
    "scatterb": np.uint8,
}
# The harmonic group in registration order; its _host aliases start with the blend.
HARMONIC = [
    "swsph_scalar_map",
    "swsph_scalar_map_grad",
    "swsph_extras64",
    "swsph_extras32",
    "mr_segment_grad",
    "imr_join_grad",
    "theta_contract_grad",
    "mr_blend64",
    "mr_blend32",
]
HARMONIC_HOST_ORDER = HARMONIC[-2:] + HARMONIC[:-2]
PN = [
    "build_extension_pack",
    "build_extension_pack_batch",
    "quadrature_grid_size_probe",
    "pn4_weights_grid",
    "pn4_weights_batch",
    "pn4_dmode_batch",
    "dc_grid_batch",
    "median_h2_batch",
    "blend_project",
    "pack_device_available",
    "pack_kernel_names",
    "pn4_probe2",
    "pn4_probe",
]

# The whole surface in registration order (module attributes keep insertion order).
SURFACE = (
    [
        "build_source_commit",
        "build_cpp_dirty",
        "kokkos_version",
        "kokkos_provenance",
        "evaluate_batch",
        "project_phi",
        "evaluate_hybrid",
        "evaluate_hybrid_batch",
        "assemble_imr64",
        "assemble_imr32",
        "evaluate_batch_host",
        "evaluate_hybrid_host",
        "assemble_imr64_host",
        "assemble_imr32_host",
        "BatchEvaluator64",
        "BatchEvaluator32",
        "BatchEvaluatorHost64",
        "BatchEvaluatorHost32",
        "normaliser_uniform_35pn",
        "dmode_normaliser_uniform_35pn",
    ]
    + PN
    + ["GPRContraction", "gpr_scatter_calls", "anchor_contract64", "anchor_contract64_device"]
    + GLUE
    + [n + "_host" for n in GLUE]
    + [n + "_serial" for n in GLUE]
    + ["residency_begin", "residency_end", "residency_active", "theta_contract_column_tile"]
    + HARMONIC
    + [n + "_host" for n in HARMONIC_HOST_ORDER]
    + [n + "_serial" for n in HARMONIC]
    + [
        "swsh_weights64",
        "swsh_weights64_host",
        "swsh_weights64_serial",
        "workspace_bytes",
        "workspace_high_water",
        "finalize_kokkos",
        "release_workspaces",
        "execution_space",
        "host_execution_space",
    ]
)

# Names bound to their base name's own object; every other twin is a function of its own.
ALIASES = {
    "BatchEvaluatorHost64": "BatchEvaluator64",
    "BatchEvaluatorHost32": "BatchEvaluator32",
    **{n + "_host": n for n in [*GLUE, *HARMONIC, "swsh_weights64"]},
}
