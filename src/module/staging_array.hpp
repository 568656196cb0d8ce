#pragma once
// The array overload of stage_out: it refuses read-only outputs and takes the calling
// thread's pool itself.  Separate from staging.hpp so that C++ tests need no pybind11.
#include <pybind11/numpy.h>

#include <stdexcept>

#include "module/staging.hpp"

namespace dzz {

template <class T, class... Ext>
StagedOut<T, sizeof...(Ext)> stage_out(pybind11::array& arr, const char* label, Ext... ext) {
  if (!arr.writeable()) throw std::domain_error("array is not writeable");
  return stage_out(thread_workspace_pool(), label, static_cast<T*>(arr.mutable_data()), ext...);
}

template <class Space, class T, class... Ext>
StagedOutView<Space, T, sizeof...(Ext)> stage_out_view(pybind11::array& arr, const char* label, Ext... ext) {
  if (!arr.writeable()) throw std::domain_error("array is not writeable");
  return stage_out_view<Space>(thread_workspace_pool(), label, static_cast<T*>(arr.mutable_data()), ext...);
}

}  // namespace dzz
