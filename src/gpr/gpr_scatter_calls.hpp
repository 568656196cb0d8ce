#pragma once
// gpr_scatter_calls: the number of evaluate_batch_into calls that passed their argument checks,
// shared by every object and never reset.
#include <atomic>
#include <cstdint>

namespace dzz::gpr {

inline std::atomic<std::int64_t> gpr_scatter_calls_count{0};

inline std::int64_t gpr_scatter_calls() { return gpr_scatter_calls_count.load(); }

}  // namespace dzz::gpr
