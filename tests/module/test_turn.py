"""The engine's turn (dz._Turn, which examples/chain.py's Chain takes for each call) seen from Python: waits
served in the order they began, signals handled at once on a waiting main thread, a wait cut short by a
handler's exception taking nothing (also first in line, or as the turn is handed to it), and a call made by
a handler during a wait waiting at its thread's place."""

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
    """A thread that holds `turn` in a call until released (or `hold` seconds have passed); `left` is set
    once its call has given the turn back."""

    def __init__(self, turn, hold=5.0):
        self.held, self.release, self.left = threading.Event(), threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self._run, args=(turn, hold))
        self.thread.start()
        assert self.held.wait(5)

    def _run(self, turn, hold):
        turn.run(lambda depth: (self.held.set(), self.release.wait(hold)))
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


@pytest.mark.parametrize("handed", [False, True], ids=["held", "handed"])
def test_a_wait_cut_short_first_in_line_takes_nothing_and_the_next_gets_the_turn(handler, handed):
    """The main thread waits first in line, another thread behind it; a Ctrl-C cuts the main thread's wait
    short (its handler raises): it takes nothing, and the turn goes to the thread behind (`handed`: the
    holder gives the turn back as the handler runs, so it has been handed to the main thread already)."""
    turn, served = dz._Turn(), []
    holder = Holder(turn)

    def on_interrupt(signum, frame):
        if handed:
            holder.let_go()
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
    if not handed:
        time.sleep(0.02)
        assert served == [], "the holder still holds the turn"
        holder.let_go()
    started[0].join(5)
    assert served == [("behind", 0)]
    assert turn.run(lambda depth: depth) == 0


@pytest.mark.parametrize("handed", [False, True], ids=["held", "handed"])
def test_a_handlers_call_during_a_wait_waits_at_its_threads_place(handler, handed):
    """A signal handler that runs while the main thread waits calls the same turn: its call waits at the main
    thread's place in line (`handed`: the turn reaches that place as the handler starts), at depth 0, and the
    wait it interrupted takes the turn right after it, before a thread that came later."""
    turn, served = dz._Turn(), []
    holder = Holder(turn)
    threads = [waiter(turn, served, "before")]

    def on_alarm(signum, frame):
        threads.append(waiter(turn, served, "after"))
        if handed:
            holder.let_go()
        else:
            threading.Timer(0.02, holder.let_go).start()
        turn.run(lambda depth: served.append(("handler", depth)))

    handler(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    turn.run(lambda depth: served.append(("main", depth)))
    for t in threads:
        t.join(5)
    holder.thread.join(5)
    assert served == [("before", 0), ("handler", 0), ("main", 0), ("after", 0)]
