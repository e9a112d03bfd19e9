"""The command as a new user meets it, run as a subprocess: usage and help, refused
command lines, the output's name deciding its format, byte-order marks, the failures
file, typed passthrough values read one way for every format, Parquet row groups,
and failed runs that end with one line of error and no traceback."""

from __future__ import annotations

import gzip
import os
import resource
import signal
import subprocess
import sys
from pathlib import Path
from typing import Any

import pyarrow.parquet as pq
import pytest

from velm_markup.annotate import COLUMNS, shipped
from velm_markup.audit.fields import DERIVED
from velm_markup.cli import FAILED, OK, REJECTED, UNREADABLE, USAGE

pytestmark = pytest.mark.command

QUERIES = Path(shipped("queries.tsv"))
BOM = b"\xef\xbb\xbf"


def velm(*args: object, cwd: Path | None = None, **kw: Any) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "velm_markup", *map(str, args)],
        capture_output=True,
        timeout=300,
        cwd=cwd,
        **kw,
    )


def with_column(path: Path, column: str, values: dict[int, str], default: str = "5") -> Path:
    """The sample queries with one more column; `values` by record index (0-based)."""
    lines = QUERIES.read_text().splitlines()
    out = [lines[0] + "\t" + column]
    out += [line + "\t" + values.get(i, default) for i, line in enumerate(lines[1:])]
    path.write_text("\n".join(out) + "\n")
    return path


def many(path: Path, copies: int) -> Path:
    lines = QUERIES.read_text().splitlines()
    path.write_text(lines[0] + "\n" + ("\n".join(lines[1:]) + "\n") * copies)
    return path


# --- usage, help ------------------------------------------------------------


def test_the_command_alone_prints_its_help() -> None:
    run = velm()
    assert run.returncode == USAGE
    err = run.stderr.decode()
    assert err.startswith("usage: velm-markup") and "annotate" in err and "audit" in err
    assert "exit statuses" in err


@pytest.mark.parametrize(
    ("args", "usage", "message"),
    [
        (["annotate"], "annotate", "QUERIES is required (or --example"),
        (["annotate", "Q.tsv"], "annotate", "--scaffolds is required (or --example"),
        (["audit"], "audit", "IN is required"),
        (
            ["annotate", "Q.tsv", "--example", "-o", "out.csv"],
            "annotate",
            "must end in .tsv, .tsv.gz",
        ),
        (["audit", "Q.tsv", "-o", "out.tsv.bz2"], "audit", "must end in .tsv, .tsv.gz, .parquet"),
        (
            ["annotate", "Q.tsv", "--example", "-o", "Q.tsv"],
            "annotate",
            "-o Q.tsv is an input of the run",
        ),
        (
            ["annotate", "Q.tsv", "--example", "-o", "link.tsv"],
            "annotate",
            "-o link.tsv is an input",
        ),
        (["audit", "Q.tsv", "-o", "Q.tsv"], "audit", "-o Q.tsv is an input of the run"),
        (
            ["annotate", "Q.tsv", "--example", "--failures", "Q.tsv"],
            "annotate",
            "--failures Q.tsv is an",
        ),
        (["audit", "Q.tsv", "--report", "Q.tsv"], "audit", "--report Q.tsv is an input"),
        (
            ["annotate", "Q.tsv", "--example", "-o", "o.tsv", "--failures", "o.tsv"],
            "annotate",
            "-o and --failures name the same file",
        ),
        (
            ["annotate", "Q.tsv", "--example", "-o", "d", "--cluster", "local:1", "-j", "2"],
            "annotate",
            "--jobs and --cluster cannot be used together",
        ),
        (
            ["audit", "Q.tsv", "--blocksize", "1MiB"],
            "audit",
            "--blocksize only applies with --cluster",
        ),
    ],
)
def test_a_wrong_command_line_is_refused_with_its_subcommands_usage(
    tmp_path: Path, args: list[str], usage: str, message: str
) -> None:
    q = tmp_path / "Q.tsv"
    q.write_bytes(QUERIES.read_bytes())
    (tmp_path / "link.tsv").symlink_to(q)
    before = sorted(p.name for p in tmp_path.iterdir())
    run = velm(*args, cwd=tmp_path)
    assert run.returncode == USAGE
    err = run.stderr.decode()
    assert err.startswith(f"usage: velm-markup {usage} "), err
    assert message in err, err
    assert q.read_bytes() == QUERIES.read_bytes()  # the input is left as it was
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def _help(command: str) -> str:
    return velm(command, "--help").stdout.decode()


def test_help_says_what_is_required_and_names_only_its_own_options() -> None:
    annotate, audit = _help("annotate"), _help("audit")
    assert annotate.count("required unless --example") == 4  # QUERIES and the three tables
    # annotate has a --summary-json and a --report-html of its own
    for option in ("--report PATH", "--overwrite", "--partial", "--fail-on"):
        assert option not in annotate, option
    for option in ("--example", "--scaffolds", "--regions", "--d-genes"):
        assert option not in audit, option


@pytest.mark.parametrize(("command", "columns"), [("annotate", COLUMNS), ("audit", DERIVED)])
def test_help_lists_the_output_columns(command: str, columns: tuple[str, ...]) -> None:
    listed = _help(command).split("output columns", 1)[1].split("\n\n", 2)[0]
    assert [c.strip() for c in listed.rsplit(":", 1)[1].replace("\n", " ").split(",")] == list(
        columns
    )


# --- inputs -----------------------------------------------------------------


@pytest.mark.parametrize(
    "where",
    ["queries", "queries.gz", "scaffolds", "regions", "d_genes", "stdin"],
)
def test_a_utf8_byte_order_mark_is_skipped(tmp_path: Path, where: str) -> None:
    expected = velm("annotate", QUERIES, "--example").stdout
    names = {"scaffolds": "scaffolds.tsv", "regions": "regions.tsv", "d_genes": "d_genes.fasta"}
    inputs = {key: shipped(name) for key, name in names.items()}
    queries = tmp_path / "q.tsv"
    data = BOM + QUERIES.read_bytes()
    stdin = None
    if where == "queries":
        queries.write_bytes(data)
    elif where == "queries.gz":
        queries = tmp_path / "q.tsv.gz"
        queries.write_bytes(gzip.compress(data))
    elif where == "stdin":
        queries, stdin = Path("-"), data
    else:
        queries = QUERIES
        inputs[where] = str(tmp_path / names[where])
        Path(inputs[where]).write_bytes(BOM + Path(shipped(names[where])).read_bytes())
    run = velm(
        "annotate",
        queries,
        "--scaffolds",
        inputs["scaffolds"],
        "--regions",
        inputs["regions"],
        "--d-genes",
        inputs["d_genes"],
        "--failures",
        tmp_path / "f.tsv",
        input=stdin,
    )
    assert run.returncode == OK, run.stderr
    assert run.stdout == expected


# --- outputs ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "magic"),
    [
        ("out.tsv", b"sequence_id\t"),
        ("OUT.TSV", b"sequence_id\t"),
        ("out.tsv.gz", b"\x1f\x8b"),
        ("out.parquet", b"PAR1"),
    ],
)
def test_the_outputs_name_decides_its_format(tmp_path: Path, name: str, magic: bytes) -> None:
    run = velm("annotate", "--example", "-o", tmp_path / name)
    assert run.returncode == OK, run.stderr
    assert (tmp_path / name).read_bytes().startswith(magic)


def test_standard_output_is_tsv() -> None:
    run = velm("annotate", "--example", "-o", "-", "--failures", os.devnull)
    assert run.returncode == OK and run.stdout.startswith(b"sequence_id\t")


def test_failures_file_cells_are_escaped_so_each_record_is_one_line(tmp_path: Path) -> None:
    lines = QUERIES.read_text().splitlines()
    bad = lines[1].split("\t")
    bad[0] = "cr\rin\\id"  # a carriage return, and a backslash that must not read as an escape
    bad[3] = "elsewhere"
    src = tmp_path / "q.tsv"
    src.write_bytes(("\n".join([*lines, "\t".join(bad)]) + "\n").encode())
    run = velm("annotate", src, "--example", "-o", tmp_path / "out.tsv")
    assert run.returncode == REJECTED, run.stderr
    failures = (tmp_path / "out.failures.tsv").read_bytes().split(b"\n")
    assert failures == [
        b"line\tsequence_id\treason",
        b"9\tcr\\rin\\\\id\ta field holds a carriage return",
        b"",
    ]


def test_a_failures_file_is_made_only_when_a_record_is_rejected(tmp_path: Path) -> None:
    bad = with_column(tmp_path / "bad.tsv", "duplicate_count", {2: "x"})
    good = with_column(tmp_path / "good.tsv", "duplicate_count", {})
    out, failures = tmp_path / "out.tsv", tmp_path / "out.failures.tsv"
    assert velm("annotate", bad, "--example", "-o", out).returncode == REJECTED
    assert failures.read_text().splitlines()[1].startswith("4\tdemo_q03\t")
    # A clean run over the same output removes the earlier run's failures with it.
    assert velm("annotate", good, "--example", "-o", out).returncode == OK
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.tsv", "good.tsv", "out.tsv"]


# One reading of a typed value, whatever the output format: written (and read back as
# the same value) or rejected with the same reason, never a stopped run.
TYPED = [
    ("duplicate_count", "+4", 4),
    ("duplicate_count", "-0007", -7),
    ("duplicate_count", "9223372036854775807", 2**63 - 1),
    ("duplicate_count", "9223372036854775808", "duplicate_count is not an integer"),
    ("duplicate_count", "-99999999999999999999", "duplicate_count is not an integer"),
    ("duplicate_count", "4.0", "duplicate_count is not an integer"),
    ("v_score", "+1.5e2", 150.0),
    ("v_score", ".5", 0.5),
    ("v_score", "nan", "v_score is not a number"),
    ("j_frameshift", "TRUE", True),
    ("j_frameshift", "yes", "j_frameshift is not a boolean"),
]


def _run_both(
    tmp_path: Path, *args: object
) -> tuple[list[str], list[list[str]], dict[str, dict[str, Any]]]:
    """Runs into TSV and into Parquet: TSV lines, failure rows, the Parquet rows by id."""
    tsv, parquet = tmp_path / "out.tsv", tmp_path / "out.parquet"
    runs, failures = [], []
    for out in (tsv, parquet):
        runs.append(velm(*args, "-o", out))
        assert runs[-1].returncode in (OK, REJECTED), runs[-1].stderr
        f = tmp_path / "out.failures.tsv"  # the same name beside either output
        failures.append(f.read_text() if f.exists() else "")
        f.unlink(missing_ok=True)
    assert runs[0].returncode == runs[1].returncode
    assert failures[0] == failures[1]
    rows = {r["sequence_id"]: r for r in pq.read_table(parquet).to_pylist()}
    return (
        tsv.read_text().splitlines(),
        [f.split("\t") for f in failures[0].splitlines()[1:]],
        rows,
    )


@pytest.mark.parametrize(("column", "text", "read"), TYPED)
@pytest.mark.parametrize("command", ["annotate", "audit"])
def test_a_typed_value_is_read_one_way_for_every_format(
    tmp_path: Path, command: str, column: str, text: str, read: int | float | str
) -> None:
    good = "F" if column == "j_frameshift" else "1"
    src = with_column(tmp_path / "q.tsv", column, {1: text}, good)
    if command == "audit":  # the annotated file, holding the value, is audit's input
        clean = tmp_path / "annotated.tsv"
        assert (
            velm(
                "annotate", with_column(src, column, {}, good), "-o", clean, "--example"
            ).returncode
            == OK
        )
        lines = clean.read_text().splitlines()
        lines[2] = lines[2].rsplit("\t", 1)[0] + "\t" + text  # the passed-through column is last
        src.write_text("\n".join(lines) + "\n")
        tsv, failures, rows = _run_both(tmp_path, "audit", src, "-q")
    else:
        tsv, failures, rows = _run_both(tmp_path, "annotate", src, "--example", "-q")
    if isinstance(read, str):  # rejected, from both runs alike
        assert len(failures) == 1 and read in failures[0][2], failures
        assert failures[0][0] == "3" and failures[0][1] == "demo_q02"
        assert "demo_q02" not in rows and len(tsv) == 7
    else:
        assert failures == [] and len(tsv) == 8
        header = tsv[0].split("\t")
        assert tsv[2].split("\t")[header.index(column)] == text  # TSV keeps the text
        assert rows["demo_q02"][column] == read


def test_parquet_row_groups_hold_65536_rows_or_64_mib(tmp_path: Path) -> None:
    src = many(tmp_path / "q.tsv", 10_000)  # 70,000 records, about 70 MiB in memory
    out = tmp_path / "out.parquet"
    run = velm("annotate", src, "--example", "-o", out, "-q")
    assert run.returncode == OK, run.stderr
    parquet = pq.ParquetFile(out)
    sizes = [parquet.metadata.row_group(i).num_rows for i in range(parquet.num_row_groups)]
    assert len(sizes) == 2 and sum(sizes) == 70_000, sizes
    assert sizes[0] >= 65_536 or parquet.read_row_group(0).nbytes >= 64 << 20


# --- runs that fail: one line of error, nothing left, no traceback ----------


def _one_error_line(run: subprocess.CompletedProcess[bytes], status: int, text: str) -> None:
    err = run.stderr.decode()
    assert run.returncode == status, err
    assert err.count("\n") == 1 and text in err, err


@pytest.mark.parametrize("name", ["x.tsv", "x.tsv.gz", "x.parquet"])
def test_a_full_disk_ends_with_one_error_line_for_every_format(tmp_path: Path, name: str) -> None:
    src = many(tmp_path / "q.tsv", 3000)
    out = tmp_path / "out"
    out.mkdir()

    def small_files() -> None:  # writes past 8 KiB fail as they do on a full disk
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

    run = velm("annotate", src, "--example", "-o", out / name, preexec_fn=small_files)
    _one_error_line(run, FAILED, f"{name}: cannot write: File too large")
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("kind", ["truncated gzip", "not UTF-8"])
def test_an_input_that_turns_unreadable_under_jobs_2_ends_with_one_error_line(
    tmp_path: Path, kind: str
) -> None:
    data = many(tmp_path / "q.tsv", 5000).read_bytes()
    if kind == "truncated gzip":
        src = tmp_path / "q.tsv.gz"
        src.write_bytes(gzip.compress(data)[:-4000])
        where = "truncated gzip stream"
    else:
        lines = data.split(b"\n")
        lines[30_000] = lines[30_000].replace(b"demo", b"d\xe9mo", 1)
        src = tmp_path / "q.tsv"
        src.write_bytes(b"\n".join(lines))
        where = ":30001: not UTF-8"
    for _ in range(3):  # the exit of the workers' threads was a race
        run = velm(
            "annotate", src, "--example", "-o", tmp_path / "x.tsv", "-j", 2, "--chunk-rows", 50
        )
        _one_error_line(run, UNREADABLE, where)
        assert not (tmp_path / "x.tsv").exists()


@pytest.mark.slow
def test_a_failed_cluster_run_shows_none_of_dasks_messages(tmp_path: Path) -> None:
    lines = many(tmp_path / "q.tsv", 200).read_bytes().split(b"\n")
    lines[1000] = lines[1000].replace(b"demo", b"d\xe9mo", 1)
    src = tmp_path / "q.tsv"
    src.write_bytes(b"\n".join(lines))
    args = ("annotate", src, "--example", "--cluster", "local:1", "--blocksize", "20k", "-q")
    run = velm(*args, "-o", tmp_path / "out")
    _one_error_line(run, UNREADABLE, ":1001: not UTF-8")
    # With -vv the worker's own report of the failure is shown: the case does reach Dask.
    loud = velm(*args, "-o", tmp_path / "out2", "-vv")
    assert loud.returncode == UNREADABLE and b"Compute Failed" in loud.stderr
