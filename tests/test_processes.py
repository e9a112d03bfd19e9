"""The command's processes: workers reaped at the end, dead with a killed command, and the
temporary files a killed run leaves removed by the next run (only those, and only theirs)."""

from __future__ import annotations

import contextlib
import fcntl
import os
import signal
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import pytest

from velm_markup.annotate import shipped
from velm_markup.outputs import remove_stale_parts

pytestmark = pytest.mark.command


def reference_args() -> list[str]:
    return [
        f"--scaffolds={shipped('scaffolds.tsv')}",
        f"--regions={shipped('regions.tsv')}",
        f"--d-genes={shipped('d_genes.fasta')}",
    ]


def big_input(tmp_path: Path, copies: int) -> Path:
    lines = Path(shipped("queries.tsv")).read_text().splitlines()
    path = tmp_path / "big.tsv"
    path.write_text(lines[0] + "\n" + ("\n".join(lines[1:]) + "\n") * copies)
    return path


def group(pgid: int) -> list[int]:
    """Every process of a process group, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            stat = Path(f"/proc/{entry}/stat").read_text()
            if int(stat.rsplit(")", 1)[1].split()[2]) == pgid:
                found.append(int(entry))
    return found


def wait_for(condition: Callable[[], bool], seconds: float = 60.0) -> bool:
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def command(*args: object) -> list[str]:
    return [sys.executable, "-m", "velm_markup", "annotate", *map(str, args)]


def test_a_finished_run_leaves_no_process(tmp_path: Path) -> None:
    src = big_input(tmp_path, 2000)
    proc = subprocess.Popen(
        command(src, *reference_args(), "-o", tmp_path / "x.tsv", "--jobs", 3, "-q"),
        start_new_session=True,
    )
    try:
        assert proc.wait(timeout=120) == 0
        # the workers were reaped by the command, the helpers ended with it
        assert wait_for(lambda: group(proc.pid) == [], 5), group(proc.pid)
    finally:
        for pid in group(proc.pid):
            os.kill(pid, signal.SIGKILL)


def test_a_killed_run_leaves_no_process_and_the_next_removes_its_part(tmp_path: Path) -> None:
    src = big_input(tmp_path, 20_000)  # many seconds of work in chunks of 2
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen(
        command(src, *reference_args(), "-o", out / "x.tsv", "--jobs", 3, "--chunk-rows", 2),
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        busy = wait_for(lambda: any(out.glob(".x.tsv.*.part")) and len(group(proc.pid)) >= 4)
        assert busy, group(proc.pid)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        time.sleep(5)
        assert group(proc.pid) == []  # no worker, no helper: nothing of the run is left
    finally:
        for pid in group(proc.pid):
            os.kill(pid, signal.SIGKILL)
    [left] = out.glob(".x.tsv.*.part")
    # the failures file's part a killed run left, though the next run rejects nothing
    failures = out / ".x.failures.tsv.abcd1234.part"
    # Beside them: a live run's part (locked), another output's part, and a file of ours.
    live = out / ".x.tsv.abcd1234.part"
    other = out / ".y.tsv.abcd1234.part"
    mine = out / ".x.tsv.notapart"
    for p in (failures, live, other, mine):
        p.write_text("kept")
    old = time.time() - 60
    for p in (left, failures, live, other, mine):
        os.utime(p, (old, old))
    with open(live) as held:
        fcntl.flock(held.fileno(), fcntl.LOCK_EX)
        small = big_input(tmp_path / "out", 1)
        run = subprocess.run(
            command(small, *reference_args(), "-o", out / "x.tsv", "-q"), capture_output=True
        )
    assert run.returncode == 0, run.stderr
    assert not left.exists() and not failures.exists()
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [live.name, other.name, mine.name, "x.tsv", "big.tsv"]
    )


def test_a_part_just_created_is_not_taken_for_stale(tmp_path: Path) -> None:
    young = tmp_path / ".x.tsv.abcd1234.part"
    young.write_text("being written")
    assert remove_stale_parts(str(tmp_path), "x.tsv") == []
    old = time.time() - 60
    os.utime(young, (old, old))
    assert remove_stale_parts(str(tmp_path), "x.tsv") == [str(young)]


def test_an_interrupt_while_a_worker_starts_is_kept_for_the_command() -> None:
    # The window in which a worker starts comes with every chunk handed to the pool; an
    # interrupt that lands in it must still stop the run, and the worker must not see it.
    from velm_markup.workers import calm, context, starting

    caught: list[int] = []
    before = signal.signal(signal.SIGINT, lambda signum, frame: caught.append(signum))
    try:
        with starting():
            os.kill(os.getpid(), signal.SIGINT)
            assert caught == []  # held while the worker starts
            with context().Pool(1, initializer=calm) as pool:
                blocked, ignored = pool.apply(_sigint_state)
        assert caught == [signal.SIGINT]  # delivered once the start is over
    finally:
        signal.signal(signal.SIGINT, before)
    assert (blocked, ignored) == (False, True)


def _sigint_state() -> tuple[bool, bool]:
    """(blocked, ignored) for SIGINT in this process, as the kernel reports them."""
    status = Path(f"/proc/{os.getpid()}/status").read_text()
    masks = dict(line.split(":\t") for line in status.splitlines() if line.startswith("Sig"))
    bit = 1 << (signal.SIGINT - 1)
    return bool(int(masks["SigBlk"], 16) & bit), bool(int(masks["SigIgn"], 16) & bit)
