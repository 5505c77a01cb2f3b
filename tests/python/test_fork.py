"""The worker pool across fork(): children of a process whose threads are in
the middle of batch calls get a working pool and the parent's answers."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(__file__)


@pytest.mark.parametrize("threads", [None, "1"], ids=["default-pool", "one-thread"])
@pytest.mark.parametrize("scenario", ["fork_while_busy", "fork_from_a_thread", "multiprocessing_fork_pool"])
def test_fork_while_pool_is_busy(scenario, threads):
    env = dict(os.environ)
    env.pop("KORVENDI_NUM_THREADS", None)
    if threads:
        env["KORVENDI_NUM_THREADS"] = threads
    out = subprocess.run([sys.executable, os.path.join(HERE, "fork_scenarios.py"), scenario], cwd=HERE, env=env,
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stdout + out.stderr
