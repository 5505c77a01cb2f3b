"""Forks taken while other threads keep the worker pool busy. Each scenario runs
in a process of its own (started by test_fork.py), so the pool size can be set
per process and a child that hangs is killed from outside. A scenario exits
with 0 when every child finished with the parent's answers."""

import os
import random
import sys
import threading
import time
import warnings

import numpy as np

import korvendi
from conftest import encode_png

# Forking a process that runs threads is exactly what is under test.
warnings.simplefilter("ignore", DeprecationWarning)

CHILD_TIMEOUT = 60.0


def make_pairs(count, width, height, seed):
    rng = np.random.default_rng(seed)
    pairs = []
    for _ in range(count):
        base = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
        base[..., 3] = 255
        cur = base.copy()
        y, x = rng.integers(0, height - 40), rng.integers(0, width - 40)
        cur[y:y + 40, x:x + 40, :3] ^= 0x5A
        pairs.append((encode_png(width, height, base.tobytes()), encode_png(width, height, cur.tobytes())))
    return pairs


BUSY = make_pairs(4, 600, 500, seed=1)
SMALL = make_pairs(1, 64, 48, seed=2)


class Busy:
    """Threads that loop a batch call and check every answer."""

    def __init__(self, threads=3):
        self.expected = korvendi.diff_count_batch(BUSY)
        self.stop = threading.Event()
        self.errors = []
        self.threads = [threading.Thread(target=self.loop) for _ in range(threads)]

    def loop(self):
        while not self.stop.is_set():
            got = korvendi.diff_count_batch(BUSY)
            if got != self.expected:
                self.errors.append(got)

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()
        assert not self.errors, self.errors[:1]


def wait_child(pid, timeout=CHILD_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError(f"child {pid} did not finish within {timeout} s")


def child_answers_like_parent(small, busy):
    """In a child: the small pair (what hung before) and the busy pairs."""
    ok = korvendi.diff_count_batch(SMALL) == small and korvendi.diff_count_batch(BUSY) == busy
    os._exit(0 if ok else 3)


def fork_while_busy(rounds=8):
    small = korvendi.diff_count_batch(SMALL)
    rng = random.Random(5)
    with Busy() as busy:
        for _ in range(rounds):
            time.sleep(rng.random() * 0.03)
            pid = os.fork()
            if pid == 0:
                child_answers_like_parent(small, busy.expected)
            assert wait_child(pid) == 0
        # The parent's pool works on after the forks.
        assert korvendi.diff_count_batch(SMALL) == small


def fork_from_a_thread(rounds=4):
    """A thread other than the main one forks while the main thread has used
    the pool and others keep it busy."""
    small = korvendi.diff_count_batch(SMALL)
    with Busy(threads=2) as busy:
        for _ in range(rounds):
            codes = []

            def forker():
                pid = os.fork()
                if pid == 0:
                    child_answers_like_parent(small, busy.expected)
                codes.append(wait_child(pid))

            t = threading.Thread(target=forker)
            t.start()
            assert korvendi.diff_count_batch(SMALL) == small
            t.join()
            assert codes == [0]


def pool_job(i):
    return korvendi.diff_count_batch(BUSY[i:] + BUSY[:i])


def multiprocessing_fork_pool(rounds=3):
    import multiprocessing

    ctx = multiprocessing.get_context("fork")
    with Busy() as busy:
        for _ in range(rounds):
            with ctx.Pool(2) as workers:
                got = workers.map_async(pool_job, range(len(BUSY))).get(timeout=CHILD_TIMEOUT)
            assert got == [busy.expected[i:] + busy.expected[:i] for i in range(len(BUSY))]


if __name__ == "__main__":
    globals()[sys.argv[1]]()
