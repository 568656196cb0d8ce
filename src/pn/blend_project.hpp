#pragma once
// blend_project: the fused coefficient stage.

namespace dzz::pn {

// Kernel labels in launch order; also the per-kernel keys of the timing dict.
inline constexpr const char* blend_project_kernels[4] = {"fused_pieces_weights", "fused_median", "fused_blend",
                                                         "fused_project"};

}  // namespace dzz::pn
