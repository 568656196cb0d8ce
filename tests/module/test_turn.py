"""The engine's turn (dz._Turn, which examples/chain.py's Chain takes for each call) seen from Python: waits
served in the order they began, signals handled at once on a waiting main thread, a wait cut short by a
handler's exception taking nothing, and a handler run during a wait never holding up the threads behind it:
they are served while it runs (also a call the handler makes), and the wait after it returns."""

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
