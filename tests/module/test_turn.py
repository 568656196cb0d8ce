"""The engine's turn (dz._Turn, which examples/chain.py's Chain takes for each call) seen from Python: waits
served in the order they began; signals handled at once on a waiting main thread; every handler pending when
the main thread's wait is handed the turn, or when a call finds it free, run before the turn is taken, never
inside the call, wherever the signal landed (interrupt_main included); a wait cut short by a handler's
exception taking nothing; a handler that returns at once costing its wait no place; and a handler that runs
longer never holding up the threads behind it: the turn goes on to them (after a short grace when it was
being handed to the wait), also to a call the handler makes, and the wait is served after its handler
returns, before the calls that asked after it."""

import _thread
import functools
import operator
import random
import signal
import threading
import time

import pytest

from redivazidaduv import dizevezaze as dz


class Interrupt(Exception):
    """What the tests' signal handlers raise, as Ctrl-C's handler raises KeyboardInterrupt (which, escaping
    a failed test, would end the whole run)."""


class Holder:
    """A thread that holds `turn` in a call until released (or `hold` seconds have passed), then runs
    `last()` as its call's last step when given; `left` is set once its call has given the turn back."""

    def __init__(self, turn, hold=5.0, last=None):
        self.held, self.release, self.left = threading.Event(), threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self._run, args=(turn, hold, last or (lambda: None)))
        self.thread.start()
        assert self.held.wait(5)

    def _run(self, turn, hold, last):
        turn.run(lambda depth: (self.held.set(), self.release.wait(hold), last()))
        self.left_at = time.monotonic()
        self.left.set()

    def let_go(self):
        self.release.set()
        assert self.left.wait(5)
        self.thread.join(5)


def waiter(turn, served, name):
    """A thread whose call records `name` in `served` when it gets the turn; started asleep in line."""
    t = threading.Thread(target=turn.run, args=(lambda depth: served.append((name, depth)),))
    t.start()
    time.sleep(0.02)
    return t


@pytest.fixture
def handler():
    """handler(signum, fn): fn as the signal's handler for the test; the old one put back after it."""
    before = {}

    def install(signum, fn):
        before.setdefault(signum, signal.getsignal(signum))
        signal.signal(signum, fn)

    yield install
    signal.setitimer(signal.ITIMER_REAL, 0)
    for signum, fn in before.items():
        signal.signal(signum, fn)


def test_signals_landing_anywhere_in_a_wait_are_handled_at_once(handler):
    """Bursts of SIGALRMs 1-100 us apart at the main thread while it waits for a turn held 1 s, each
    handler arming the next and the last raising: every handler runs within 0.1 s of its
    signal, and every wait is cut short, taking nothing.  Before, a signal landing between the wait's look
    for pending signals and its sleep was handled only when the turn came free, in about one
    trial in three."""
    rng, trials, burst = random.Random(7), 100, 40
    turn, late, cut = dz._Turn(), [], 0

    def on_alarm(signum, frame):
        late.append(time.monotonic() - due[0])
        left[0] -= 1
        if left[0] == 0:
            raise Interrupt
        arm()

    def arm():
        delay = rng.uniform(1e-6, 100e-6)
        due[0] = time.monotonic() + delay
        signal.setitimer(signal.ITIMER_REAL, delay)

    handler(signal.SIGALRM, on_alarm)
    due, left = [0.0], [0]
    for _ in range(trials):
        holder = Holder(turn, hold=1.0)
        left[0] = burst
        arm()
        try:
            turn.run(lambda depth: pytest.fail("a wait cut short took the turn"))
        except Interrupt:
            cut += 1
        signal.setitimer(signal.ITIMER_REAL, 0)
        assert not holder.left.is_set(), "the turn came free before the burst ended: hold it longer"
        holder.let_go()
    assert cut == trials
    assert len(late) == trials * burst
    assert max(late) < 0.1, sorted(late)[-5:]
    assert turn.run(lambda depth: depth) == 0, "the turn is free"


@pytest.mark.parametrize("freed", [False, True], ids=["held", "freed-in-the-handler"])
def test_a_wait_cut_short_first_in_line_takes_nothing_and_the_next_gets_the_turn(handler, freed):
    """The main thread waits first in line, another thread behind it; a Ctrl-C cuts the main thread's wait
    short (its handler raises): it takes nothing, and the turn goes to the thread behind (`freed`: the
    holder gives the turn back while the handler runs, and the thread behind gets it then)."""
    turn, served = dz._Turn(), []
    holder = Holder(turn)

    def on_interrupt(signum, frame):
        if freed:
            holder.let_go()
            time.sleep(0.02)
            assert served == [("behind", 0)], "the thread behind is served while the handler runs"
        raise Interrupt

    handler(signal.SIGALRM, on_interrupt)
    started = []

    def behind():
        time.sleep(0.02)  # the main thread is in line first
        started.append(waiter(turn, served, "behind"))
        signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)

    threading.Thread(target=behind).start()
    with pytest.raises(Interrupt):
        turn.run(lambda depth: served.append(("main", depth)))
    if not freed:
        time.sleep(0.02)
        assert served == [], "the holder still holds the turn"
        holder.let_go()
    started[0].join(5)
    assert served == [("behind", 0)]
    assert turn.run(lambda depth: depth) == 0


def test_a_handlers_call_during_a_wait_waits_like_any_call(handler):
    """A signal handler that runs while the main thread waits calls the same turn: its call waits at the back
    of the line, behind a thread that came before it, at depth 0, and when it leaves the turn goes on past the
    interrupted wait, which is away in the handler; that wait takes the turn when the handler returns."""
    turn, served = dz._Turn(), []
    holder = Holder(turn)
    threads = [waiter(turn, served, "before")]

    def on_alarm(signum, frame):
        threads.append(waiter(turn, served, "after"))
        threading.Timer(0.02, holder.let_go).start()
        turn.run(lambda depth: served.append(("handler", depth)))
        threads.append(waiter(turn, served, "after the handler's call"))

    handler(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    turn.run(lambda depth: served.append(("main", depth)))
    for t in threads:
        t.join(5)
    holder.thread.join(5)
    assert served == [("before", 0), ("after", 0), ("handler", 0), ("after the handler's call", 0), ("main", 0)]


@pytest.mark.parametrize("handler_does", ["joins", "sleeps"])
def test_a_handler_on_a_waiting_thread_never_holds_up_the_thread_behind(handler, handler_does):
    """A call ahead holds the turn 0.3 s; the main thread waits first in line and another thread behind it.
    A signal's handler on the main thread joins that thread (a graceful shutdown), or sleeps 0.4 s: the
    thread behind gets the turn when the call ahead ends and ends its call while the handler runs, and the
    main thread's call follows.  Before, the turn was handed to the main thread's place while its handler
    ran, and the thread behind waited for the handler: a join hung."""
    rng = random.Random(3)
    for trial in range(5):
        turn, served, ended = dz._Turn(), [], {}
        holder = Holder(turn)
        let_go = threading.Timer(0.3, holder.let_go)
        let_go.start()
        behind = []

        def on_alarm(signum, frame):
            if handler_does == "joins":
                behind[0].join(3)
            else:
                time.sleep(0.4)
            ended["handler"] = time.monotonic()
            ended["served"] = list(served)

        def call_behind():
            time.sleep(0.02)  # the main thread is in line first
            behind.append(waiter(turn, served, "behind"))

        handler(signal.SIGALRM, on_alarm)
        threading.Thread(target=call_behind).start()
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.05, 0.25))
        turn.run(lambda depth: served.append(("main", depth)))
        let_go.join()
        assert ended["served"] == [("behind", 0)], f"trial {trial}: the thread behind waited for the handler"
        assert served == [("behind", 0), ("main", 0)], served
        if handler_does == "joins":
            assert ended["handler"] - holder.left_at < 1.0, "the join returned once the thread behind ended"


SIGNAL_FROM = {  # raised by the thread holding the turn, for the main thread
    "at-the-main-thread": lambda signum: signal.pthread_kill(threading.main_thread().ident, signum),
    "at-the-holding-thread": lambda signum: signal.pthread_kill(threading.get_ident(), signum),
    "interrupt_main": _thread.interrupt_main,
}


@pytest.mark.parametrize("how", list(SIGNAL_FROM))
@pytest.mark.parametrize(
    "handler_does, order",
    [
        ("returns", ["main", "behind"]),
        ("sleeps", ["behind", "main"]),
        ("joins", ["behind", "main"]),
        ("calls", ["behind", "handler", "main"]),
        ("raises", ["behind"]),
    ],
    ids=["returns", "sleeps", "joins", "calls", "raises"],
)
def test_a_signal_as_the_turn_is_handed_to_the_main_thread_is_handled_in_its_wait(handler, how, handler_does, order):
    """The main thread waits first in line, another thread behind it; the call ahead raises a signal for the
    main thread as its last step (at the main thread, at its own thread, or by interrupt_main, which wakes
    nothing) and leaves at once, or 1 ms later holding the interpreter's lock (as an engine call does: a
    woken wait waits for the lock while the turn is handed to it), or 0.5-4 ms later sleeping.  The handler
    runs in the wait, never inside the call: one that returns at once costs the wait no place; one that
    sleeps 50 ms (well past the grace), joins the thread behind or calls the same turn has the thread behind
    served meanwhile (the handler's call after it, at depth 0, at the back of the line) and the main
    thread's call after them; a Ctrl-C's exception cuts the wait short, taking nothing, and the thread
    behind is served.  Before, the wait took the handed turn with the handler still pending (it ran inside
    the call, holding the turn: a join timed out, a Ctrl-C came from the call), or, woken by the signal
    while the call ahead held the lock, passed its turn on to the thread behind though its handler
    returned at once; only a signal that woke the wait while the lock was free was handled in it."""
    rng = random.Random(11)
    signum = signal.SIGINT if handler_does == "raises" else signal.SIGALRM
    for trial in range(6):
        leaves = ("at once", "holding the lock", "sleeping")[trial % 3]
        offset = {"at once": 0.0, "holding the lock": 0.001, "sleeping": rng.uniform(0.0005, 0.004)}[leaves]
        turn, served, seen, behind = dz._Turn(), [], {}, []

        def call(depth):
            served.append(("main", depth))

        def on_signal(signum, frame):
            seen["in the call"] = frame.f_code is call.__code__
            if handler_does == "sleeps":
                time.sleep(0.05)
            elif handler_does == "joins":
                behind[0].join(1)
                seen["joined"] = not behind[0].is_alive()
            elif handler_does == "calls":
                turn.run(lambda depth: served.append(("handler", depth)))
            elif handler_does == "raises":
                raise Interrupt
            seen["served"] = list(served)

        def last():
            SIGNAL_FROM[how](signum)
            if leaves == "holding the lock":  # as an engine call does: a woken wait waits for the lock
                end = time.monotonic() + offset
                while time.monotonic() < end:
                    pass
            elif leaves == "sleeping":
                time.sleep(offset)

        def line_up():
            time.sleep(0.02)  # the main thread is in line first
            behind.append(waiter(turn, served, "behind"))
            holder.release.set()

        handler(signum, on_signal)
        holder = Holder(turn, last=last)
        threading.Thread(target=line_up).start()
        if handler_does == "raises":
            with pytest.raises(Interrupt):
                turn.run(call)
        else:
            turn.run(call)
        behind[0].join(5)
        holder.thread.join(5)
        at = f"trial {trial}, the call ahead leaving {leaves} ({offset * 1e3:.1f} ms) after the signal"
        assert not seen["in the call"], f"{at}: the handler ran inside the call"
        assert served == [(name, 0) for name in order], f"{at}: {served}"
        if handler_does in ("sleeps", "joins"):
            assert seen["served"] == [("behind", 0)], f"{at}: the thread behind waited for the handler"
        assert seen.get("joined", True), f"{at}: the join timed out"
        assert turn.run(lambda depth: depth) == 0, "the turn is free"


@pytest.mark.parametrize("raises", [False, True], ids=["returns", "raises"])
def test_a_handler_pending_when_the_turn_is_free_runs_before_the_call(handler, raises):
    """A Ctrl-C comes just before a call that finds the turn free (interrupt_main, then run() called from
    compiled code, with no line between them where the interpreter would run the handler): the handler runs
    before the turn is taken, not inside the call; its exception comes from run(), the call never made, and
    the turn is free after.  Before, the call took the turn and the handler ran at its first line."""
    turn, seen = dz._Turn(), []

    def call(depth):
        seen.append("call")

    def on_interrupt(signum, frame):
        seen.append("handler inside the call" if frame.f_code is call.__code__ else "handler")
        if raises:
            raise Interrupt

    handler(signal.SIGINT, on_interrupt)
    steps = [_thread.interrupt_main, functools.partial(turn.run, call)]
    if raises:
        with pytest.raises(Interrupt):
            list(map(operator.call, steps))
        assert seen == ["handler"]
    else:
        list(map(operator.call, steps))
        assert seen == ["handler", "call"]
    assert turn.run(lambda depth: depth) == 0, "the turn is free"


def test_a_handler_stopping_the_threads_calling_beside_at_any_moment_never_hangs(handler):
    """Three threads call a turn in loops beside the main thread's calls; at a random moment a signal's
    handler on the main thread stops them and joins them: every join returns, whether the handler ran during
    the main thread's wait (most often) or between its calls."""
    rng = random.Random(5)
    for trial in range(8):
        turn, stop = dz._Turn(), threading.Event()

        def loop():
            while not stop.is_set():
                turn.run(lambda depth: time.sleep(0.002))

        workers = [threading.Thread(target=loop) for _ in range(3)]
        alive = []

        def on_alarm(signum, frame):
            stop.set()
            for w in workers:
                w.join(2)
            alive.extend(w for w in workers if w.is_alive())
            raise Interrupt

        handler(signal.SIGALRM, on_alarm)
        for w in workers:
            w.start()
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.005, 0.06))
        with pytest.raises(Interrupt):
            while True:
                turn.run(int)  # a call that runs no Python code: handlers run in waits or between calls
        stop.set()
        for w in workers:
            w.join(5)
        assert not alive, f"trial {trial}: {len(alive)} of 3 joins timed out"
