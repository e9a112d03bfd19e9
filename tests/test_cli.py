"""The `velm-markup annotate` command end to end, run as a subprocess.

Formats (TSV, gzip, Parquet, stdin to stdout), --jobs 2 against --jobs 1, a
mixed file with bad records, broken inputs, interruptions, and the output read
back by the AIRR ecosystem's readers.
"""

from __future__ import annotations

import contextlib
import gzip
import os
import resource
import signal
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any, TypedDict

import pyarrow.parquet as pq
import pytest

from velm_markup.annotate import shipped
from velm_markup.cli import FAILED, INTERRUPTED, OK, REJECTED, UNREADABLE

pytestmark = pytest.mark.command

COPIES = 400  # of the seven sample queries: 2,800 good records
BAD = {  # line number -> (sequence_id, what the reason says)
    5: ("bad_scaffold", "unknown scaffold"),
    100: ("bad_fields", "7 fields, the header has 9"),
    1500: ("bad_position", "qstart is not a positive integer"),
    2800: ("bad_rows", "query row departs from its sequence"),
}


def velm(
    *args: object, stdin: bytes | None = None, **kw: Any
) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "velm_markup", *map(str, args)],
        input=stdin,
        capture_output=True,
        timeout=180,
        **kw,
    )


def reference_args() -> list[str]:
    return [
        f"--scaffolds={shipped('scaffolds.tsv')}",
        f"--regions={shipped('regions.tsv')}",
        f"--d-genes={shipped('d_genes.fasta')}",
    ]


@pytest.fixture(scope="module")
def mixed(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The sample queries many times over, with a cell_id, and a bad record at each line of BAD."""
    lines = Path(shipped("queries.tsv")).read_text().splitlines()
    header, records = lines[0], lines[1:]
    out = [header + "\tcell_id"]
    k = 0
    while len(out) < COPIES * len(records) + len(BAD) + 1:
        lineno = len(out) + 1
        fields = records[k % len(records)].split("\t")
        if lineno in BAD:
            sid = BAD[lineno][0]
            fields[0] = sid
            if sid == "bad_scaffold":
                fields[3] = "elsewhere"
            elif sid == "bad_fields":
                fields = fields[:7]
            elif sid == "bad_position":
                fields[4] = "4.5"
            else:  # the query row no longer spells the sequence
                fields[6] = ("C" if fields[6][0] in "Aa" else "A") + fields[6][1:]
        else:
            fields[0] = f"{fields[0]}.{k}"
            k += 1
        out.append("\t".join(fields + ([f"cell{k % 50}"] if len(fields) == 8 else [])))
    path = tmp_path_factory.mktemp("mixed") / "queries.tsv"
    path.write_text("\n".join(out) + "\n")
    return path


class MixedRun(TypedDict):
    run: subprocess.CompletedProcess[bytes]
    out: Path
    failures: Path


@pytest.fixture(scope="module")
def mixed_run(mixed: Path, tmp_path_factory: pytest.TempPathFactory) -> MixedRun:
    out = tmp_path_factory.mktemp("run") / "out.tsv"
    run = velm("annotate", mixed, *reference_args(), "-o", out, "--chunk-rows", 97)
    return {"run": run, "out": out, "failures": out.parent / "out.failures.tsv"}


@pytest.mark.parametrize(
    ("example", "rows"),
    [
        ("--example", 24),  # the made-up reads and germline set: the reads path
        ("--example-reads", 24),
        ("--example-queries", 7),  # the pre-aligned QUERIES sample
    ],
)
def test_example_runs_from_the_installed_package(tmp_path: Path, example: str, rows: int) -> None:
    run = velm("annotate", example, "-o", tmp_path / "out.tsv", cwd=tmp_path)
    assert run.returncode == OK, run.stderr
    lines = (tmp_path / "out.tsv").read_text().splitlines()
    assert len(lines) == rows + 1
    # v_score is a column of the reads path only
    assert ("v_score" in lines[0].split("\t")) == (example != "--example-queries")
    assert f"velm-markup annotate: {rows} rows written, 0 rejected, in " in run.stderr.decode()
    # Nothing rejected: no failures file.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.tsv"]


def test_an_existing_device_is_written_not_replaced(tmp_path: Path) -> None:
    # Renaming a finished file over /dev/null would replace the device itself.
    run = velm("annotate", "--example", "-o", "/dev/null", "--failures", tmp_path / "f.tsv")
    assert run.returncode == OK, run.stderr
    assert Path("/dev/null").is_char_device()


def test_help_documents_options_input_columns_and_exit_statuses() -> None:
    text = velm("annotate", "--help").stdout.decode()
    for word in (
        "--output",
        "--example",
        "--jobs",
        "--failures",
        "--quiet",
        "--verbose",
        "--scaffolds",
        "--regions",
        "--d-genes",
        "qstart",
        "tstart",
        "v_end",
        "j_start",
        "exit statuses",
        "130",
    ):
        assert word in text, word
    assert velm("annotate").returncode == 2  # no input and no --example


def test_mixed_file_every_record_is_written_or_rejected(mixed: Path, mixed_run: MixedRun) -> None:
    run = mixed_run["run"]
    assert run.returncode == REJECTED, run.stderr
    rows = mixed_run["out"].read_text().splitlines()
    failures = [ln.split("\t") for ln in mixed_run["failures"].read_text().splitlines()]
    assert failures[0] == ["line", "sequence_id", "reason"]
    assert {int(line): (sid, reason) for line, sid, reason in failures[1:]}.keys() == BAD.keys()
    for line, sid, reason in failures[1:]:
        assert BAD[int(line)][0] == sid and BAD[int(line)][1] in reason
    records = len(mixed.read_text().splitlines()) - 1
    assert len(rows) - 1 + len(failures) - 1 == records
    summary = run.stderr.decode().strip().splitlines()[-1]
    assert (
        f"{len(rows) - 1:,} rows written, {len(BAD)} rejected (see {mixed_run['failures']})"
        in summary
    )


def test_jobs_2_writes_the_same_bytes_as_jobs_1(
    mixed: Path, mixed_run: MixedRun, tmp_path: Path
) -> None:
    out = tmp_path / "out.tsv"
    run = velm("annotate", mixed, *reference_args(), "-o", out, "--jobs", 2, "--chunk-rows", 97)
    assert run.returncode == REJECTED, run.stderr
    assert out.read_bytes() == mixed_run["out"].read_bytes()
    assert (tmp_path / "out.failures.tsv").read_bytes() == mixed_run["failures"].read_bytes()


def test_gzip_parquet_and_stdin_to_stdout_hold_the_same_rows(
    mixed: Path, mixed_run: MixedRun, tmp_path: Path
) -> None:
    tsv = mixed_run["out"].read_bytes()
    gz_in = tmp_path / "queries.tsv.gz"
    gz_in.write_bytes(gzip.compress(mixed.read_bytes()))
    assert (
        velm("annotate", gz_in, *reference_args(), "-o", tmp_path / "out.tsv.gz").returncode
        == REJECTED
    )
    assert gzip.decompress((tmp_path / "out.tsv.gz").read_bytes()) == tsv

    piped = velm(
        "annotate",
        "-",
        *reference_args(),
        "--failures",
        tmp_path / "f.tsv",
        stdin=mixed.read_bytes(),
    )
    assert piped.returncode == REJECTED and piped.stdout == tsv

    assert (
        velm("annotate", mixed, *reference_args(), "-o", tmp_path / "out.parquet").returncode
        == REJECTED
    )
    table = pq.read_table(tmp_path / "out.parquet")
    types = {f.name: str(f.type) for f in table.schema}
    assert (
        types["productive"],
        types["v_sequence_start"],
        types["v_identity"],
        types["cell_id"],
    ) == ("bool", "int64", "double", "string")
    lines = tsv.decode().splitlines()
    header = lines[0].split("\t")
    assert table.column_names == header and table.num_rows == len(lines) - 1
    first = dict(zip(header, lines[1].split("\t"), strict=False))
    got = table.slice(0, 1).to_pylist()[0]
    for col, text in first.items():
        value = got[col]
        if text == "":
            assert value is None, col
        elif types[col] == "bool":
            assert value is (text == "T"), col
        elif types[col] == "double":
            # AIRR's number: a whole score is "7" in the TSV and 7.0 in Parquet.
            assert value == float(text), col
        else:
            assert str(value) == text, col


READERS = """
import sys, warnings
warnings.simplefilter("ignore")
import airr, pandas, polars, scirpy
from airr.io import RearrangementReader
tsv, parquet = sys.argv[1:]
with open(tsv) as fh:
    n = sum(1 for _ in RearrangementReader(fh, validate=True))
df = airr.load_rearrangement(tsv)
assert len(df) == n and str(df["productive"].dtype) in ("bool", "boolean")
assert df["productive"].notna().all()
adata = scirpy.io.read_airr(tsv)
assert adata.n_obs == 50, adata.n_obs  # one observation per cell
pd_rows = pandas.read_parquet(parquet)
pl_rows = polars.read_parquet(parquet)
assert len(pd_rows) == len(pl_rows) == n
assert list(pd_rows["sequence_id"]) == pl_rows["sequence_id"].to_list() == list(df["sequence_id"])
print(n)
"""


def test_airr_readers_scirpy_pandas_and_polars_read_the_output(
    mixed: Path, mixed_run: MixedRun, tmp_path: Path
) -> None:
    parquet = tmp_path / "out.parquet"
    assert velm("annotate", mixed, *reference_args(), "-o", parquet).returncode == REJECTED
    run = subprocess.run(
        [sys.executable, "-c", READERS, mixed_run["out"], parquet],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) == len(mixed_run["out"].read_text().splitlines()) - 1


def _truncated_gz(path: Path, data: bytes) -> None:
    path.write_bytes(gzip.compress(data)[:-20])


@pytest.mark.parametrize(
    ("name", "make", "where"),
    [
        ("cut.tsv.gz", lambda p, d: _truncated_gz(p, d), "truncated gzip"),
        (
            "latin1.tsv",
            lambda p, d: p.write_bytes(d.replace(b"demo_q03", b"d\xe9mo_q03")),
            ":4: not UTF-8",
        ),
        (
            "nocol.tsv",
            lambda p, d: p.write_bytes(d.replace(b"\ttstart\t", b"\ttbegin\t", 1)),
            ":1: missing header column tstart",
        ),
        ("empty.tsv", lambda p, d: p.write_bytes(b""), "empty file"),
        ("missing.tsv", lambda p, d: None, "cannot open"),
    ],
)
def test_unreadable_inputs_fail_cleanly_and_leave_nothing(
    tmp_path: Path, name: str, make: Callable[[Path, bytes], object], where: str
) -> None:
    src = tmp_path / "in" / name
    src.parent.mkdir()
    make(src, Path(shipped("queries.tsv")).read_bytes() * 1)
    out = tmp_path / "out"
    out.mkdir()
    run = velm("annotate", src, *reference_args(), "-o", out / "x.tsv")
    assert run.returncode == UNREADABLE
    message = run.stderr.decode()
    assert message.count("\n") == 1 and str(src) in message and where in message, message
    assert list(out.iterdir()) == []


def _big_input(tmp_path: Path, copies: int) -> Path:
    lines = Path(shipped("queries.tsv")).read_text().splitlines()
    body = "\n".join(lines[1:]) + "\n"
    path = tmp_path / "big.tsv"
    with open(path, "w") as fh:
        fh.write(lines[0] + "\n")
        for _ in range(copies):
            fh.write(body)
    return path


def _children(pid: int) -> list[int]:
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except FileNotFoundError:
        return []
    return [int(c) for c in text.split()]


def _workers(pid: int) -> list[int]:
    """The worker processes: the command's spawned children (not its resource tracker)."""
    found = []
    for c in _children(pid):
        with contextlib.suppress(FileNotFoundError):
            if b"spawn_main" in Path(f"/proc/{c}/cmdline").read_bytes():
                found.append(c)
    return found


def _wait_for(condition: Callable[[], bool], seconds: float = 60.0) -> None:
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.05)


@pytest.mark.parametrize(
    ("how", "name"),
    [
        ("sigint", "x.tsv"),
        ("sigterm", "x.tsv"),
        ("killed worker", "x.tsv"),
        ("ctrl-c", "x.parquet"),  # a terminal's Ctrl-C: SIGINT to the whole process group
    ],
)
def test_an_interrupted_run_leaves_no_output(tmp_path: Path, how: str, name: str) -> None:
    src = _big_input(tmp_path, 20_000)  # 140,000 records in chunks of 2: many seconds of work
    out = tmp_path / "out"
    out.mkdir()
    proc = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "velm_markup",
            "annotate",
            src,
            *reference_args(),
            "-o",
            out / name,
            "--jobs",
            "2",
            "--chunk-rows",
            "2",
        ],
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        # Wait until the workers are busy and output is being written.
        _wait_for(lambda: any(out.glob(f".{name}.*.part")) and len(_workers(proc.pid)) == 2)
        if how == "killed worker":
            os.kill(_workers(proc.pid)[-1], signal.SIGKILL)
        elif how == "ctrl-c":
            os.killpg(proc.pid, signal.SIGINT)
        else:
            proc.send_signal(signal.SIGINT if how == "sigint" else signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == (FAILED if how == "killed worker" else INTERRUPTED), err
    assert err.count(b"\n") == 1 and b"Traceback" not in err, err  # one line, no traceback
    assert list(out.iterdir()) == []


def test_a_full_disk_fails_the_run_and_leaves_no_output(tmp_path: Path) -> None:
    src = _big_input(tmp_path, 300)
    out = tmp_path / "out"
    out.mkdir()

    def small_files() -> None:  # writes past 64 KiB fail as they do on a full disk
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "velm_markup",
            "annotate",
            src,
            *reference_args(),
            "-o",
            out / "x.tsv",
        ],
        capture_output=True,
        timeout=120,
        preexec_fn=small_files,
    )
    assert run.returncode == FAILED
    assert "x.tsv: cannot write: File too large" in run.stderr.decode()
    assert list(out.iterdir()) == []
