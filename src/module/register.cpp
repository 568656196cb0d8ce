// Frame functions: the residency tracker, workspace counters, Kokkos lifetime, execution-space queries;
// and the turn that examples/chain.py's Chain takes for each call.
#include "module/frame.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "module/lifetime.hpp"
#include "module/residency.hpp"
#include "module/turn.hpp"
#include "module/workspace.hpp"

namespace dzz {

namespace {

// The engine's turn as a Python type of its own, written against the C API: the call's result or
// exception passes through as the interpreter gives it, with no C++ exception on the way (an
// exception thrown and caught per refused call would cost more than the turn itself).
struct TurnObject {
  PyObject_HEAD Turn turn;
};

PyObject* turn_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "_Turn() takes no arguments");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    new (&reinterpret_cast<TurnObject*>(self)->turn) Turn();
  } catch (const std::exception& e) {  // the fork handler could not be registered
    Py_DECREF(self);
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  return self;
}

void turn_dealloc(PyObject* self) {
  reinterpret_cast<TurnObject*>(self)->turn.~Turn();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// _thread._get_main_thread_ident, looked up when the type is made: signal handlers run on that
// thread alone, so only its wait needs to look for them.
PyObject* main_thread_ident = nullptr;

// 1 when this is the thread that runs signal handlers, 0 when not, -1 with an exception set.
int on_main_thread() {
  PyObject* ident = PyObject_CallNoArgs(main_thread_ident);
  if (ident == nullptr) return -1;
  const unsigned long main = PyLong_AsUnsignedLong(ident);
  Py_DECREF(ident);
  if (main == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  return main == PyThread_get_thread_ident() ? 1 : 0;
}

// How long the main thread's wait sleeps before it looks for signals again.  A signal that lands
// between a look and the sleep does not end that sleep (the handler of the C level has run before
// it), and neither does one delivered to another thread or set pending by _thread.interrupt_main,
// so without a bound its Python handler would wait for the turn: at most this, plus the
// interpreter's lock, late.
constexpr std::chrono::milliseconds signal_slice{10};

// Waits for the turn with the interpreter's lock given up: -1 with an exception set when a signal
// handler raised (taking nothing).  Only the main thread runs signal handlers; the others sleep
// until the turn is handed to them and take it.  Whenever the main thread's wait wakes (a signal,
// the slice, or the turn handed to it), it takes the interpreter's lock still in line, so a turn
// handed to it meanwhile stays its own however long another thread holds that lock, and the
// thread behind waits in line without the lock rather than taking it from the handlers at each of
// its own steps.  Then it runs every pending handler away from the line: a turn handed to it is kept
// for it for the turn's grace, so a handler that returns soon costs it nothing, and one that runs
// longer (one that waits for a thread behind) lets the threads behind be served meanwhile.  Only
// then does it take a turn handed to it, with the interpreter's lock held: a handler whose signal
// came before the turn was taken never runs inside the call, whatever thread the signal landed on.
int wait_for_turn(Turn& turn) {
  const int main = on_main_thread();
  if (main < 0) return -1;
  PyThreadState* state = PyEval_SaveThread();
  bool locked = false;  // the turn was taken with the interpreter's lock held
  int depth = -1;
  if (main == 1) {
    depth = turn.enter(
        [&state, &locked](Turn::Wake& wake) {
          PyEval_RestoreThread(state);
          if (!wake.away([] { return PyErr_CheckSignals() == 0; })) {
            state = PyEval_SaveThread();
            return false;
          }
          if (wake.take()) {
            locked = true;
            return true;
          }
          state = PyEval_SaveThread();
          return true;
        },
        signal_slice);
  } else {
    depth = turn.enter([](Turn::Wake&) { return true; });
  }
  if (!locked) PyEval_RestoreThread(state);
  return depth;
}

// run(call, *args): call(depth, *args) in this thread's turn.  The turn is taken, the call made
// and the turn given back here, in compiled code: from taking to giving back no Python code runs
// but the call itself (its arguments are laid out before), and the guard gives the turn back
// however the call ends, so no hook, debugger or signal handler's exception can leave it held.  A
// wait for the turn does not hold the interpreter's lock, and waits are served in the order they
// began; the signal handlers pending before the turn is taken run first, and one that raises cuts
// the call short, taking nothing.
PyObject* turn_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "run() needs the call to make");
    return nullptr;
  }
  Turn& turn = reinterpret_cast<TurnObject*>(self)->turn;
  // [depth, *args]: args[0] is the call.
  PyObject* small[8];
  std::vector<PyObject*> large;
  PyObject** stack = small;
  if (nargs > 8) {
    try {
      large.resize(static_cast<std::size_t>(nargs));
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    stack = large.data();
  }
  std::copy(args + 1, args + nargs, stack + 1);

  // Handlers pending before the call run before the turn is taken, as they do in a wait: one that
  // raises ends the call taking nothing.
  if (PyErr_CheckSignals() < 0) return nullptr;
  int depth = turn.try_enter();
  if (depth < 0 && (depth = wait_for_turn(turn)) < 0) return nullptr;
  const TurnGuard guard(turn);
  // Depths below 257 are the interpreter's shared small ints: no allocation.
  PyObject* level = PyLong_FromLong(depth);
  if (level == nullptr) return nullptr;
  stack[0] = level;
  PyObject* result = PyObject_Vectorcall(args[0], stack, static_cast<std::size_t>(nargs), nullptr);
  Py_DECREF(level);
  return result;
}

PyMethodDef turn_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&turn_run)), METH_FASTCALL,
     "run(call, *args): call(depth, *args) in this thread's turn, depth 0 for a thread's outermost call; "
     "the turn is given back however the call ends."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot turn_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&turn_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&turn_dealloc)},
    {Py_tp_methods, turn_methods},
    {Py_tp_doc, const_cast<char*>("A turn shared by the calls of one object: one thread's call at a time, and calls "
                                  "made on that thread in the middle of its call one level deeper.")},
    {0, nullptr}};

PyType_Spec turn_spec = {.name = "redivazidaduv.dizevezaze._Turn",
                         .basicsize = sizeof(TurnObject),
                         .itemsize = 0,
                         .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                         .slots = turn_slots};

}  // namespace

void register_residency(py::module_& m) {
  m.def(
      "residency_begin", [](std::uint64_t max_events) { residency_begin(max_events); }, py::arg("max_events") = 4096,
      "Install Kokkos::Tools callbacks and start counting deep_copies (classified H2D/D2H/H2H/D2D by "
      "memory-space name, with bytes), fences, and kernel launches.  Not nestable.");
  m.def(
      "residency_end",
      []() {
        // The tracker's mutex is free by now: building Python objects may run a gc callback or let
        // another thread take the GIL, and either may call back into the tracker.
        const ResidencyCounts c = residency_end();
        py::dict d;
        d["h2d"] = c.h2d;
        d["d2h"] = c.d2h;
        d["h2h"] = c.h2h;
        d["d2d"] = c.d2d;
        d["bytes_h2d"] = c.bytes_h2d;
        d["bytes_d2h"] = c.bytes_d2h;
        d["bytes_h2h"] = c.bytes_h2h;
        d["bytes_d2d"] = c.bytes_d2d;
        d["fences"] = c.fences;
        d["launches"] = c.launches;
        d["dropped_events"] = c.dropped_events;
        py::list events(c.events.size());
        for (std::size_t i = 0; i < c.events.size(); ++i) {
          const ResidencyEvent& e = c.events[i];
          events[i] =
              py::make_tuple(py::str(e.kind), py::str(e.name), py::str(e.src_space), py::str(e.dst_space), e.bytes);
        }
        d["events"] = events;
        return d;
      },
      "Stop counting, uninstall the callbacks, and return the counter dict (counts, bytes, and the "
      "recorded event list).");
  m.def("residency_active", []() { return residency_active(); });
}

void register_frame_functions(py::module_& m) {
  m.def(
      "workspace_bytes", []() -> std::uint64_t { return workspace_retained_bytes.load(); },
      "Bytes currently retained by ALL persistent workspace pools.");
  m.def(
      "workspace_high_water", []() -> std::uint64_t { return workspace_high_water_bytes.load(); },
      "Peak bytes ever retained by the workspace pools (design hazard 3: persistence trades memory for "
      "synchronization).");
  m.def(
      "finalize_kokkos", []() -> bool { return finalize_kokkos(); },
      "Release every evaluator's device state and finalize Kokkos, if this module initialized it. Returns "
      "whether it finalized; safe to call more than once.");
  m.def(
      "release_workspaces", []() { release_all_workspaces(); },
      "Release every registered workspace pool, on every thread.\n\n"
      "The pools are grow-only and sized as ROUGHLY ONE BATCH OF THE LARGEST B EVER REQUESTED -- not by "
      "elapsed time or call count. A process that only runs B=16 holds a few MB; one that touches B=1024 "
      "once holds ~1.2 GB from then on (measured: 1.33 GB retained, +555 MB maxRSS, mostly cpp/pack's "
      "fused-stage scratch).\n\n"
      "CALL THIS when a single large batch is followed by many small ones: the large allocation is "
      "otherwise held for the life of the process, because a slot that is never requested again is never "
      "revisited and nothing reclaims it. One call after the large batch and the next evaluation rebuilds "
      "at the smaller size.\n\n"
      "Only safe from a QUIESCENT state -- never with an evaluation in flight on any thread.");
  m.def("execution_space", []() { return std::string(Kokkos::DefaultExecutionSpace::name()); });
  m.def("host_execution_space", []() { return std::string(Kokkos::DefaultHostExecutionSpace::name()); });
}

void register_turn(py::module_& m) {
  main_thread_ident = py::object(py::module_::import("_thread").attr("_get_main_thread_ident")).release().ptr();
  PyObject* type = PyType_FromSpec(&turn_spec);
  if (type == nullptr) throw py::error_already_set();
  m.add_object("_Turn", py::reinterpret_steal<py::object>(type));
}

}  // namespace dzz
