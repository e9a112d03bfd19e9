"""The --cluster path: partitions written by Dask workers, equal to the one-process run.

The clusters here are real: a local cluster of worker processes started by the
command, and a `dask scheduler` with `dask worker` processes that the tests
start on loopback and stop by their process ids. First, what every worker
relies on: the module's functions travel to other processes by reference.
"""

from __future__ import annotations

import contextlib
import gzip
import json
import multiprocessing
import os
import pickle
import shutil
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
from typing import Any

import cloudpickle
import pytest

import _markup
import velm_markup
from velm_markup import cluster
from velm_markup.annotate import shipped
from velm_markup.inputs import Chunk, InputError, TableReader

# Worker processes must import this package, from wherever this test imports it.
PACKAGE_ROOT = str(Path(velm_markup.__file__).resolve().parent.parent)
ENV = {
    **os.environ,
    "PYTHONPATH": os.pathsep.join(p for p in (PACKAGE_ROOT, os.environ.get("PYTHONPATH")) if p),
}
TIMEOUT = 240  # any command or cluster start-up; no test waits longer on one step

ROWS = 3000

PUBLIC = sorted(n for n in vars(_markup) if not n.startswith("_") and callable(getattr(_markup, n)))

# One call of every function; the worker's answer must equal this process's.
CALLS = {
    "format_rows": ([{"a": 1, "b": None}, {"a": "x\u00e9"}], ["a", "b"]),
    "common_prefix": ("ACGTT", "ACGA"),
    "common_suffix": ("TTACG", "AACG"),
    "project_region": ("AC-GTTA", "ACGG-TA", 100, 50, 101, 104),
    "transfer_regions": ("AC-GTTA", "ACGG-TA", 1, 1, [2, 3, 4], [5, 3, 6]),
    "translate": ("ATGGCCTAA", 1),
    "detect_coding_frame": ("TAAGTAA",),
    "reverse_complement": (b"ACGTN",),
    "back_translate": ("MXK", "---"),
    "segment_cigars": ("ATGgACGA-NCAG", "AC-GTGGACGTAC", 2, 3, 20, 6, 9, 12),
    "aln_identity": ("ac-gTTA", "ACGG-TA", 1, 1, 7),
    "d_local_align": ("ACAA", "AGAA"),
    "merge_alignment": (["AC-G"], ["A-TG"], [1], [1], [0], "ACG"),
}


def test_every_function_has_a_worker_call() -> None:
    assert sorted(CALLS) == PUBLIC


@pytest.mark.parametrize("name", PUBLIC)
@pytest.mark.parametrize(
    "dumps, loads",
    [
        *[
            (lambda f, p=p: pickle.dumps(f, protocol=p), pickle.loads)
            for p in range(2, pickle.HIGHEST_PROTOCOL + 1)
        ],
        (cloudpickle.dumps, cloudpickle.loads),  # what Dask ships tasks with
    ],
    ids=[*(f"pickle{p}" for p in range(2, pickle.HIGHEST_PROTOCOL + 1)), "cloudpickle"],
)
def test_functions_pickle_by_reference(
    name: str, dumps: Callable[[Any], bytes], loads: Callable[[bytes], Any]
) -> None:
    fn = getattr(_markup, name)
    assert loads(dumps(fn)) is fn


def test_functions_work_in_worker_processes() -> None:
    expected = {name: getattr(_markup, name)(*args) for name, args in CALLS.items()}
    # spawn: each worker imports _markup afresh instead of inheriting this process's copy.
    spawn = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=2, mp_context=spawn) as pool:
        futures = {name: pool.submit(getattr(_markup, name), *args) for name, args in CALLS.items()}
        got = {name: f.result(timeout=60) for name, f in futures.items()}
    assert got == expected


def velm(
    *args: str, cwd: Path | None = None, timeout: float = TIMEOUT
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "velm_markup", *args],
        env=ENV,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def query_lines(rows: int) -> list[bytes]:
    """Header and `rows` data lines: the shipped queries with fresh ids, every 41st record broken,
    some blank lines and CRLF endings (both read as on one machine)."""
    with TableReader(shipped("queries.tsv")) as reader:
        header = reader.header
        base = [line.split("\t") for chunk in reader.chunks(100) for line in chunk.lines if line]
    col = {c: i for i, c in enumerate(header)}
    out = [("\t".join(header) + "\n").encode()]
    for k in range(rows):
        f = list(base[k % len(base)])
        f[col["sequence_id"]] = f"q{k}"
        if k % 41 == 7:
            kind = (k // 41) % 3
            if kind == 0:
                f = f[:-1]
            elif kind == 1:
                f[col["scaffold"]] = "nowhere"
            else:
                f[col["rev_comp"]] = "X"
        end = "\r\n" if k % 53 == 5 else "\n"
        out.append(("\t".join(f) + end).encode())
        if k % 97 == 3:
            out.append(b"\n")
    return out


def run_single(queries: Path, output: Path) -> tuple[subprocess.CompletedProcess[str], Path]:
    failures = output.with_name(output.name + ".failures.tsv")
    done = velm(
        "annotate", str(queries), "--example", "-o", str(output), "--failures", str(failures), "-q"
    )
    assert done.returncode == 1, done.stderr  # some records are rejected by construction
    return done, failures


@pytest.fixture(scope="module")
def data(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """A query table, the same cut into three files (gzip, plain, gzip), the one-process outputs."""
    root = tmp_path_factory.mktemp("cluster-data")
    lines = query_lines(ROWS)
    whole = root / "queries.tsv"
    whole.write_bytes(b"".join(lines))
    cuts = [1, 1 + ROWS // 3, 1 + 2 * ROWS // 3, len(lines)]
    split = root / "split"
    split.mkdir()
    for i in range(3):
        body = lines[0] + b"".join(lines[cuts[i] : cuts[i + 1]])
        if i == 1:
            (split / f"q-{i}.tsv").write_bytes(body)
        else:
            (split / f"q-{i}.tsv.gz").write_bytes(gzip.compress(body, mtime=0))
    run_single(whole, root / "single.tsv")
    run_single(whole, root / "single.parquet")
    return {
        "root": root,
        "whole": whole,
        "split": split,
        "single": root / "single.tsv",
        "failures": root / "single.tsv.failures.tsv",
        "parquet": root / "single.parquet",
    }


def split_failures(data: dict[str, Path]) -> list[bytes]:
    """The one-process failures of the whole table, numbered by line of the split file."""
    lines = query_lines(ROWS)
    cuts = [1, 1 + ROWS // 3, 1 + 2 * ROWS // 3, len(lines)]
    out = []
    for row in data["failures"].read_bytes().splitlines()[1:]:
        line, rest = row.split(b"\t", 1)
        at = int(line) - 1  # index into `lines`
        i = max(j for j in range(3) if cuts[j] <= at)
        out.append(b"%d\t%s" % (at - cuts[i] + 2, rest))
    return out


def manifest_of(out: Path) -> dict[str, Any]:
    manifest: dict[str, Any] = json.loads((out / "_SUCCESS").read_text())
    return manifest


def check_parts(out: Path, manifest: dict[str, Any]) -> tuple[bytes, list[bytes]]:
    """The parts concatenated (header once) and the failure rows in part order; counts checked."""
    header = None
    body, failures = [], []
    for n, part in enumerate(manifest["parts"]):
        assert part["part"] == f"part-{n:05d}.{manifest['format']}"
        if manifest["format"] == "tsv.gz":
            text = gzip.decompress((out / part["part"]).read_bytes())
            head, _, rows = text.partition(b"\n")
            assert header in (None, head)
            header = head
            assert rows.count(b"\n") == part["rows"]
            body.append(rows)
        else:
            import pyarrow.parquet as pq

            assert pq.read_metadata(out / part["part"]).num_rows == part["rows"]
        fail = (out / part["failures"]).read_bytes().splitlines()
        assert fail[0] == b"line\tsequence_id\treason"
        assert len(fail) - 1 == part["rejected"]
        failures += fail[1:]
    assert sum(p["rows"] for p in manifest["parts"]) == manifest["rows"]
    assert sum(p["rejected"] for p in manifest["parts"]) == manifest["rejected"]
    assert not [p for p in out.iterdir() if p.name.startswith(".")]  # no staging, no temporary file
    return (header or b"") + b"\n" + b"".join(body), failures


@pytest.fixture
def dashboard_port_taken() -> Iterator[None]:
    """Dask's default dashboard port in use (by this socket, or by whatever holds it already):
    Dask warns of it, and its warning must not reach the command's user."""
    with socket.socket() as s:
        with contextlib.suppress(OSError):
            s.bind(("127.0.0.1", 8787))
            s.listen()
        yield


@pytest.mark.slow
@pytest.mark.command
@pytest.mark.parametrize(
    "shape, fmt", [("blocks", "tsv.gz"), ("files", "tsv.gz"), ("blocks", "parquet")]
)
@pytest.mark.usefixtures("dashboard_port_taken")
def test_local_cluster_parts_equal_the_one_process_run(
    data: dict[str, Path], tmp_path: Path, shape: str, fmt: str
) -> None:
    inputs = [str(data["whole"])] if shape == "blocks" else [str(data["split"] / "q-*")]
    out = tmp_path / ("out.parquet" if fmt == "parquet" else "out")
    done = velm(
        "annotate",
        *inputs,
        "--example",
        "-o",
        str(out),
        "--cluster",
        "local:2",
        "--blocksize",
        "60kB",
    )
    assert done.returncode == 1, done.stderr
    manifest = manifest_of(out)
    text, failures = check_parts(out, manifest)
    single = data["single"].read_bytes()
    expected_failures = data["failures"].read_bytes().splitlines()[1:]
    assert manifest["rows"] == single.count(b"\n") - 1
    assert manifest["rejected"] == len(expected_failures) > 0
    assert f"{manifest['rows']:,} rows written, {manifest['rejected']:,} rejected" in done.stderr
    # Ours alone: no Dask warning (a busy dashboard port), log line or traceback.
    # ours alone: the scheduler, the per-locus counts, the summary line last
    lines = done.stderr.splitlines()
    assert all(line.startswith("velm-markup") for line in lines), done.stderr
    assert lines[0].startswith("velm-markup: Dask scheduler") and "rows written" in lines[-1]

    if shape == "blocks":
        assert manifest["partitions"] > 10  # the file was cut into blocks
        assert failures == expected_failures  # line numbers exact across blocks
    else:
        # A gzip file is one partition; the plain one in the middle is cut into blocks.
        sources = [Path(p["source"]).name for p in manifest["parts"]]
        assert sources[0] == "q-0.tsv.gz" and sources[-1] == "q-2.tsv.gz"
        assert sources.count("q-0.tsv.gz") == sources.count("q-2.tsv.gz") == 1
        assert sources.count("q-1.tsv") > 1
        assert failures == split_failures(data)
    if fmt == "parquet":
        import pyarrow.parquet as pq

        got = pq.read_table(out)  # the directory as a dataset: manifest and failures are not data
        assert got.equals(pq.read_table(data["parquet"]))
    else:
        assert text == single


@pytest.mark.slow
@pytest.mark.command
@pytest.mark.parametrize(
    "args, message",
    [
        (["-", "-", "-o", "out.tsv"], "standard input is read once: name it once"),
        (["Q", "--cluster", "local:2"], "--cluster needs -o DIRECTORY"),
        (["-", "-o", "out", "--cluster", "local:2"], "--cluster cannot read standard input"),
        (["Q", "-o", "out", "--cluster", "local:0"], "local:N needs at least one worker"),
        (["Q", "-o", "out", "--cluster", "local:two"], "local:N needs a number of workers"),
        (["Q", "-o", "out", "--cluster", "local:1", "--blocksize", "0"], "must be 1 byte or more"),
        (["Q", "-o", "out", "--resume"], "--resume needs --cluster"),
        (["Q", "-o", "s3://bucket/out.tsv"], "URL outputs need --cluster"),
        (["Q", "-o", "out", "--failures", "s3://b/f.tsv"], "URL outputs need --cluster"),
        (["Q", "-o", "gs://bucket/out", "--cluster", "local:1"], "needs the package 'gcsfs'"),
        (["Q", "-o", "abfs://c/out", "--cluster", "local:1"], "needs the package 'adlfs'"),
        (["Q", "-o", "nosuch://b/out", "--cluster", "local:1"], "Protocol not known: nosuch"),
        (["Q", "-o", "memory://out", "--cluster", "local:1"], "in each process's memory"),
        (["Q", "-o", "https://h/out", "--cluster", "local:1"], "it is read-only"),
        (["Q", "-o", "out", "--failures", "gs://b/f", "--cluster", "local:1"], "'gcsfs'"),
        (["Q", "-o", "out", "--cluster", "local:1", "--resume"], "no interrupted run"),
        (["Q", "-o", "out", "--cluster", "tls://127.0.0.1:1"], "tls:// scheduler needs certif"),
    ],
)
def test_cluster_usage_errors(
    data: dict[str, Path], tmp_path: Path, args: list[str], message: str
) -> None:
    args = [str(data["whole"]) if a == "Q" else a for a in args]
    done = velm("annotate", "--example", *args, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert message in done.stderr
    assert not list(tmp_path.iterdir())  # nothing written, no directory made


@pytest.mark.slow
def placed_by_tasks(plan: list[cluster.Partition], chunk_rows: int) -> list[tuple[int, int | None]]:
    """(offset, first line) of the blocks kept, as a run places them from what each block's
    task counted while reading it, with no counting pass before."""
    from velm_markup.cluster.partitions import Counted, _holds_records
    from velm_markup.cluster.runner import _numbered

    results = []
    for p in plan:
        counted = Counted()
        for _ in cluster.read_partition(p, chunk_rows, counted=counted):
            pass
        assert p.gzip or counted.lines is not None  # counted by the reading itself
        lines = counted.lines or 0
        holds = p.gzip or _holds_records(p, lines, counted.records)
        results.append(cluster.PartResult(p.index, 0, 0, 0, {}, 0.0, lines=lines, holds=holds))
    kept, _, _ = _numbered(plan, results)
    return [(p.offset, p.first_line) for p in kept]


def test_partitions_cover_every_line_once(tmp_path: Path) -> None:
    """Blocks of every size, read and numbered, give exactly the lines the one-file reader gives."""
    lines = [
        b"sequence_id\tx\n",
        b"a\t1\n",
        b"\n",
        b"bb\t2\r\n",
        b"ccc\t3\n",
        b"\n",
        b"\n",
        b"d\t4",
    ]
    path = tmp_path / "t.tsv"
    path.write_bytes(b"".join(lines))
    with TableReader(str(path)) as reader:
        expected = [
            (chunk.first + i, line)
            for chunk in reader.chunks(2)
            for i, line in enumerate(chunk.lines)
        ]
    size = path.stat().st_size
    for blocksize in (1, 2, 3, 5, 8, 13, size - 1, size, size + 1):
        plan = cluster.partitions([str(path)], blocksize)
        parts = cluster.count_lines(None, plan)
        assert placed_by_tasks(plan, 2) == [(p.offset, p.first_line) for p in parts], blocksize
        chunks = [list(cluster.read_partition(p, 2)) for p in parts]
        assert all(chunks), blocksize  # no part holding only a header (a block no line starts in)
        assert [p.index for p in parts] == list(range(len(parts)))
        got = [
            (chunk.first + i, line)
            for part in chunks
            for chunk in part
            for i, line in enumerate(chunk.lines)
        ]
        assert got == expected, blocksize


FASTA = [
    b"\xef\xbb\xbf>a one\r\n",
    b"ACGT\r\n",
    b"AC\n",
    b"\n",
    b">b\n",
    b"GG\n",
    b">\n",
    b"TT\n",
    b">c\n",
    b"A" * 30 + b"\n",
    b"C" * 30 + b"\n",
    b">d\n",
    b"ACG",
]
FASTQ = [
    b"@a x\n",
    b"ACGT\n",
    b"+\n",
    b"@@II\n",  # a quality line may start with '@' or '>': only line numbers tell records
    b"@b\r\n",
    b"ACG\r\n",
    b"+b\r\n",
    b">II\r\n",
    b"@c\n",
    b"ACGTACGTAC\n",
    b"+\n",
    b"IIIIIIIIII\n",
    b"\n",
    b"@d\n",
    b"AC\n",
]
MANY = [b">r%d\nACGT\nAC\n" % i for i in range(150)]
# Records found by their shape, not by line number: a blank line, a record without its '+'
# line, a quality line that begins with '@'.
RESYNC = [b"@a\nACGT\n+\nIIII\n", b"\n", b"@b\nAC\n+\nII\n", b"@c\nACG\nIII\n",
          b"@d\nACGT\n+\n@III\n", b"@e\nAA\n+\nII\n", b"\n\n", b"@f\nA\n+\nI\n"]  # fmt: skip


@pytest.mark.parametrize(
    "lines, fastq, step, chunk_rows",
    [
        (FASTA, False, 1, 1000),
        ([b"\n", b"\n", b">a\n", *FASTA[1:]], False, 1, 1000),  # blank lines first
        (FASTQ, True, 1, 1000),
        (FASTQ[:-1], True, 1, 1000),  # a record cut short at the end
        (MANY, False, 29, 1),  # chunks of about 512 bytes, cut inside the blocks
        ([b"@r%d\nAC\n+\nII\n" % i for i in range(150)], True, 29, 1),
        (RESYNC, True, 1, 1000),
    ],
    ids=[
        "fasta",
        "fasta-blank-start",
        "fastq",
        "fastq-short-end",
        "fasta-many",
        "fastq-many",
        "fastq-by-shape",
    ],  # fmt: skip
)
def test_reads_partitions_hold_every_record_once(
    tmp_path: Path, lines: list[bytes], fastq: bool, step: int, chunk_rows: int
) -> None:
    """Blocks of every size hold whole records, numbered by line: together exactly the records
    (and the broken ones) that one process reads."""
    from velm_markup.readers import ReadsReader, parse_records

    path = tmp_path / ("r.fastq" if fastq else "r.fasta")
    path.write_bytes(b"".join(lines))

    def records(chunks: list[Chunk]) -> list[tuple[int, str, str]]:
        """(line, id, sequence or reason) of every record, read or broken, by line."""
        found: list[tuple[int, str, str]] = []
        for c in chunks:
            reads, bad = parse_records(c, fastq)
            found += [(r.line, r.sid, r.sequence) for r in reads] + bad
        return sorted(found)

    with ReadsReader(str(path), fastq) as reader:
        want = records([b.decode() for b in reader.blocks(chunk_rows)])
    assert len(want) > 3
    size = path.stat().st_size
    for blocksize in [*range(1, size + 2, step), size]:
        plan = cluster.partitions([str(path)], blocksize, kinds=("table", "fasta", "fastq"))
        assert {p.kind for p in plan} == {"fastq" if fastq else "fasta"}
        parts = cluster.count_lines(None, plan)
        placed = placed_by_tasks(plan, chunk_rows)
        assert placed == [(p.offset, p.first_line) for p in parts], blocksize
        chunks = [list(cluster.read_partition(p, chunk_rows)) for p in parts]
        assert all(chunks), blocksize  # no block without a record of its own
        # a record split between chunks would be read as two, or as a broken one
        assert records([c for part in chunks for c in part]) == want, blocksize


@pytest.mark.parametrize("where", ["local", "memory"])
def test_reads_kind_by_content(tmp_path: Path, where: str) -> None:
    """Each file's kind is told by its content, as on one machine, through any filesystem;
    without a reads job every input is a table."""
    import fsspec

    files = {
        "a.txt": gzip.compress(b">r1\nACGT\n", mtime=0),
        "b.txt": b"\xef\xbb\xbf\n @r1\nACGT\n+\nIIII\n",
        "c.txt": b"sequence_id\tsequence\nq1\tACGT\n",
    }
    mem = fsspec.filesystem("memory")
    for name, body in files.items():
        (tmp_path / name).write_bytes(body)
        mem.pipe(f"/kinds/{name}", body)
    pattern = str(tmp_path / "*.txt") if where == "local" else "memory://kinds/*.txt"
    try:
        parts = cluster.partitions([pattern], kinds=("fasta", "fastq", "table"))
        got = [(p.kind, p.gzip, p.header) for p in cluster.count_lines(None, parts)]
        assert got == [
            ("fasta", True, ()),
            ("fastq", False, ()),
            ("table", False, ("sequence_id", "sequence")),
        ]
        from velm_markup.readers import Records

        records = [
            line
            for p in parts
            for c in cluster.read_partition(p)
            for line in (c.data.decode().splitlines() if isinstance(c, Records) else c.lines)
        ]
        assert records == [">r1", "ACGT", "\ufeff", " @r1", "ACGT", "+", "IIII", "q1\tACGT"]
        assert {p.kind for p in cluster.partitions([pattern])} == {"table"}
    finally:
        mem.rm("/kinds", recursive=True)


GLOB_FILES = ["q-0.tsv", "q-1.tsv.gz", "q-a.tsv", "sub/q-2.tsv", "sub/deeper/q-3.tsv", "x.tsv"]


@pytest.mark.slow
@pytest.mark.parametrize(
    "pattern, matches",
    [
        ("q-*", ["q-0.tsv", "q-1.tsv.gz", "q-a.tsv"]),
        ("q-?.tsv", ["q-0.tsv", "q-a.tsv"]),
        ("q-[01].tsv*", ["q-0.tsv", "q-1.tsv.gz"]),
        ("q-[!0-9].tsv", ["q-a.tsv"]),
        ("*/q-?.tsv", ["sub/q-2.tsv"]),
        ("**/q-*.tsv", ["q-0.tsv", "q-a.tsv", "sub/deeper/q-3.tsv", "sub/q-2.tsv"]),
        ("sub/**", ["sub/deeper/q-3.tsv", "sub/q-2.tsv"]),
        ("q-0.tsv", ["q-0.tsv"]),
    ],
)
@pytest.mark.parametrize("where", ["relative", "file-url", "memory"])
def test_globs_every_form(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, where: str, pattern: str, matches: list[str]
) -> None:
    """Every glob form, for local files and URLs; every file in one form (absolute path or
    full URL), in name order; directories are not inputs."""
    import fsspec

    mem = fsspec.filesystem("memory")
    for name in GLOB_FILES:
        body = b"sequence_id\tx\n" + name.encode() + b"\t1\n"
        body = gzip.compress(body) if name.endswith(".gz") else body
        mem.pipe(f"/globs/{name}", body)
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(body)
    monkeypatch.chdir(tmp_path)
    root = {"relative": "", "file-url": f"file://{tmp_path}/", "memory": "memory://globs/"}[where]
    expect = {"relative": f"{tmp_path}/", "file-url": f"{tmp_path}/", "memory": "memory:///globs/"}
    try:
        parts = cluster.partitions([root + pattern])
        assert [p.source for p in parts] == [expect[where] + m for m in matches]
        assert [p.gzip for p in parts] == [m.endswith(".gz") for m in matches]
        lines = [line for p in parts for c in cluster.read_partition(p) for line in c.lines]
        assert lines == [f"{m}\t1" for m in matches]
        with pytest.raises(InputError, match=r"q-\[xy\]\.tsv: no file matches"):
            cluster.partitions([root + "q-[xy].tsv"])
    finally:
        mem.rm("/globs", recursive=True)


@pytest.mark.slow
def test_write_bag_in_worker_processes(data: dict[str, Path], tmp_path: Path) -> None:
    """The API for users' own graphs: a bag of data lines, run by Dask's process pool."""
    import dask.bag as db

    from velm_markup.annotate import AnnotateJob, example_reference

    lines = data["whole"].read_bytes().decode().splitlines(keepends=True)
    header = lines[0].rstrip("\n").split("\t")
    # dask.bag declares no types for from_sequence.
    bag = db.from_sequence(lines[1:], npartitions=5)  # type: ignore[no-untyped-call]
    out = tmp_path / "out"
    graph = cluster.write_bag(bag, AnnotateJob(example_reference()), header, str(out))
    manifest = graph.compute(scheduler="processes", num_workers=2)
    assert manifest == manifest_of(out)
    assert manifest["partitions"] == bag.npartitions > 1
    text, failures = check_parts(out, manifest)
    assert text == data["single"].read_bytes()
    # A failure's line is its record's position in its bag partition.
    partitions = [d.compute(scheduler="sync") for d in bag.to_delayed()]
    expected = data["failures"].read_bytes().splitlines()[1:]
    assert [f.split(b"\t", 1)[1] for f in failures] == [f.split(b"\t", 1)[1] for f in expected]
    n = 0
    for i, part in enumerate(manifest["parts"]):
        for row in (out / part["failures"]).read_text().splitlines()[1:]:
            line, sid, _ = row.split("\t", 2)
            assert partitions[i][int(line) - 1].startswith(sid + "\t")
            n += 1
    assert n == len(expected)


def _bad_utf8(data: dict[str, Path], tmp: Path) -> tuple[list[str], str]:
    raw = bytearray(data["whole"].read_bytes())
    at = raw.index(b"\tq2500\t") if b"\tq2500\t" in raw else raw.index(b"q2500\t")
    raw[at] = 0xFF
    path = tmp / "bad.tsv"
    path.write_bytes(bytes(raw))
    line = raw[:at].count(b"\n") + 1
    return [str(path)], f"bad.tsv:{line}: not UTF-8 text"


def _truncated_gzip(data: dict[str, Path], tmp: Path) -> tuple[list[str], str]:
    shutil.copy(data["split"] / "q-0.tsv.gz", tmp / "q-0.tsv.gz")
    body = (data["split"] / "q-2.tsv.gz").read_bytes()
    (tmp / "q-2.tsv.gz").write_bytes(body[: len(body) * 2 // 3])
    return [str(tmp / "q-*.tsv.gz")], "q-2.tsv.gz:"


def _missing_column(data: dict[str, Path], tmp: Path) -> tuple[list[str], str]:
    text = tmp / "q-1.tsv"
    text.write_text("sequence_id\tsequence\nx\tACGT\n")
    return [str(data["whole"]), str(text)], "q-1.tsv:1: missing header column"


@pytest.mark.slow
@pytest.mark.command
@pytest.mark.parametrize("make", [_bad_utf8, _truncated_gzip, _missing_column])
def test_unreadable_input_leaves_the_earlier_output(
    data: dict[str, Path],
    tmp_path: Path,
    make: Callable[[dict[str, Path], Path], tuple[list[str], str]],
) -> None:
    out = tmp_path / "out"
    first = velm(
        "annotate",
        str(data["split"] / "q-*"),
        "--example",
        "-o",
        str(out),
        "--cluster",
        "local:1",
        "-q",
    )
    assert first.returncode == 1, first.stderr
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    inputs, message = make(data, tmp_path)
    done = velm(
        "annotate",
        *inputs,
        "--example",
        "-o",
        str(out),
        "--cluster",
        "local:2",
        "--blocksize",
        "60kB",
    )
    assert done.returncode == 3, done.stderr
    assert message in done.stderr
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before
    assert not list(out.glob(".*"))
    fresh = tmp_path / "fresh"
    done = velm("annotate", *inputs, "--example", "-o", str(fresh), "--cluster", "local:1", "-q")
    assert done.returncode == 3 and not fresh.exists()


# --------------------------------------------------------------------------
# A scheduler and workers by address


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


def stop(proc: subprocess.Popen[bytes]) -> None:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=20)


def run_then_stop(
    cmd: list[str],
    log: Path,
    ready: Callable[[], bool],
    halt: Callable[[subprocess.Popen[bytes]], None],
) -> int:
    """Run a command until ready() holds, then halt it midway (a signal to it, or the kill of
    a process it depends on); its exit status. A run that ends first fails the test."""
    with open(log, "wb") as fh:
        proc = subprocess.Popen(cmd, env=ENV, stdout=subprocess.DEVNULL, stderr=fh)
    try:
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and proc.poll() is None and not ready():
            time.sleep(0.02)
        assert proc.poll() is None, "the run ended before it could be halted"
        halt(proc)
        return proc.wait(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=20)


def done_records(out: Path) -> int:
    """Partitions of the run under out whose done record is written."""
    return sum(len(os.listdir(d)) for d in out.glob(".velm-markup-*/done"))


def sigterm(proc: subprocess.Popen[bytes]) -> None:
    proc.send_signal(signal.SIGTERM)


@contextlib.contextmanager
def dask_processes(
    tmp: Path, workers: int
) -> Iterator[tuple[str, list[subprocess.Popen[bytes]], list[str]]]:
    """A `dask scheduler` and `dask worker` processes (no nanny: one process each) on 127.0.0.1.

    Yields the address, the processes (the scheduler first) and the workers' addresses; stops
    every process on exit. Every port is on loopback, the scheduler's HTTP server's too.
    """
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    logs = tmp / "dask-logs"
    logs.mkdir(exist_ok=True)
    procs: list[subprocess.Popen[bytes]] = []

    def start(name: str, *args: str) -> subprocess.Popen[bytes]:
        work = tmp / name
        work.mkdir(exist_ok=True)
        with open(logs / f"{name}.log", "wb") as log:
            proc = subprocess.Popen(
                [sys.executable, "-m", "dask", *args],
                cwd=work,
                env=ENV,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        procs.append(proc)
        return proc

    try:
        start(
            "scheduler",
            "scheduler",
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--no-dashboard",
            "--dashboard-address",
            "127.0.0.1:0",
        )
        for i in range(workers):
            start(
                f"worker{i}",
                "worker",
                address,
                "--host",
                "127.0.0.1",
                "--nthreads",
                "1",
                "--no-nanny",
                "--no-dashboard",
                "--name",
                f"w{i}",
                "--local-directory",
                str(tmp / f"worker{i}"),
            )
        from distributed import Client

        # distributed declares no types for its Client.
        with Client(address, timeout=60) as client:  # type: ignore[no-untyped-call]
            client.wait_for_workers(workers, timeout=120)
            addresses = sorted(client.scheduler_info()["workers"])
        yield address, list(procs), addresses
    except BaseException:
        for path in sorted(logs.iterdir()):
            sys.stderr.write(f"--- {path.name}\n{path.read_text(errors='replace')[-3000:]}\n")
        raise
    finally:
        for proc in reversed(procs):
            stop(proc)


@pytest.mark.slow
@pytest.mark.command
def test_scheduler_by_address(data: dict[str, Path], tmp_path: Path) -> None:
    client_dir = tmp_path / "client"
    client_dir.mkdir()
    with dask_processes(tmp_path, 2) as (address, _, workers):
        # A relative output: the workers run elsewhere, so it must reach them as an absolute path.
        done = velm(
            "annotate",
            str(data["whole"]),
            "--example",
            "-o",
            "out",
            "--cluster",
            address,
            "--blocksize",
            "100kB",
            cwd=client_dir,
        )
    assert done.returncode == 1, done.stderr
    assert f"Dask scheduler {address}, 2 worker(s)\n" in done.stderr  # it serves no dashboard
    manifest = manifest_of(client_dir / "out")
    text, failures = check_parts(client_dir / "out", manifest)
    assert text == data["single"].read_bytes()
    assert failures == data["failures"].read_bytes().splitlines()[1:]
    assert {p["worker"] for p in manifest["parts"]} <= set(workers)


@pytest.mark.slow
@pytest.mark.command
def test_killed_worker_partitions_are_redone(tmp_path: Path) -> None:
    lines = query_lines(6_000)
    queries = tmp_path / "queries.tsv"
    queries.write_bytes(b"".join(lines))
    run_single(queries, tmp_path / "single.tsv")
    single = (tmp_path / "single.tsv").read_bytes()
    out = tmp_path / "out"
    with dask_processes(tmp_path, 2) as (address, procs, _):
        # Many small blocks: the run lasts long enough to lose a worker in its middle.
        cmd = [
            sys.executable,
            "-m",
            "velm_markup",
            "annotate",
            str(queries),
            "--example",
            "-o",
            str(out),
            "--cluster",
            address,
            "--blocksize",
            "4kB",
            "-q",
        ]
        staged = 0

        def twenty_staged() -> bool:
            nonlocal staged
            staged = sum(
                len(os.listdir(d / "part"))
                for d in out.glob(".velm-markup-*")
                if (d / "part").is_dir()
            )
            return staged >= 20

        def kill_a_worker(_: subprocess.Popen[bytes]) -> None:
            os.kill(procs[1].pid, signal.SIGKILL)
            procs[1].wait(timeout=20)

        status = run_then_stop(cmd, tmp_path / "command.log", twenty_staged, kill_a_worker)
        assert staged >= 20
    stderr = (tmp_path / "command.log").read_text()
    assert status == 1, stderr
    manifest = manifest_of(out)
    assert manifest["partitions"] > staged  # the kill came before the end
    text, _ = check_parts(out, manifest)
    ids = [row.split(b"\t", 1)[0] for row in text.splitlines()[1:]]
    assert len(ids) == len(set(ids))
    assert text == single


@pytest.mark.slow
@pytest.mark.command
def test_resume_after_a_killed_scheduler_equals_a_clean_run(tmp_path: Path) -> None:
    """The scheduler SIGKILLed mid-run: one line saying how to resume, the finished partitions
    kept; --resume refuses changed inputs, then reruns only what is missing, and every file
    equals a clean run's, byte for byte."""
    queries = tmp_path / "queries.tsv"
    queries.write_bytes(b"".join(query_lines(6_000)))
    out, clean = tmp_path / "out", tmp_path / "clean"
    args = ["annotate", str(queries), "--example", "-o", str(out), "--blocksize", "8kB"]
    (tmp_path / "first").mkdir()
    with dask_processes(tmp_path / "first", 2) as (address, procs, old_workers):
        cmd = [sys.executable, "-m", "velm_markup", *args, "--cluster", address, "-q"]
        status = run_then_stop(
            cmd,
            tmp_path / "command.log",
            lambda: done_records(out) >= 20,
            lambda _: os.kill(procs[0].pid, signal.SIGKILL),  # the scheduler
        )
    stderr = (tmp_path / "command.log").read_text()
    assert status == 4, stderr
    [line] = stderr.splitlines()
    assert "lost the Dask scheduler" in line and "--resume" in line
    assert not (out / "_SUCCESS").exists() and not list(out.glob("part-*"))
    assert not list((out / "_failures").iterdir()) and list(out.glob(".velm-markup-*/done/*"))
    finished = done_records(out)

    stat = queries.stat()
    os.utime(queries, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    (tmp_path / "second").mkdir()
    with dask_processes(tmp_path / "second", 2) as (address, _, new_workers):
        changed = velm(*args, "--cluster", address, "--resume")
        os.utime(queries, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        elsewhere = velm(*args, "--failures", str(tmp_path / "f"), "--cluster", address, "--resume")
        recut = velm(*args[:-1], "16kB", "--cluster", address, "--resume")
        resumed = velm(*args, "--cluster", address, "--resume")
        fresh = velm(*args[:3], "-o", str(clean), "--blocksize", "8kB", "--cluster", address)
    assert changed.returncode == 2 and "queries.tsv has changed" in changed.stderr
    assert elsewhere.returncode == 2 and "outputs differ" in elsewhere.stderr
    assert recut.returncode == 2 and "8000-byte blocks, not 16000-byte" in recut.stderr
    kept = int(resumed.stderr.split("; resumed: ")[1].split()[0])
    assert kept == finished > 0, resumed.stderr
    assert resumed.returncode == fresh.returncode == 1, resumed.stderr + fresh.stderr
    files = sorted(p.relative_to(clean) for p in clean.rglob("*") if p.is_file())
    assert files == sorted(p.relative_to(out) for p in out.rglob("*") if p.is_file())
    for name in files:
        if name.name != "_SUCCESS":
            assert (out / name).read_bytes() == (clean / name).read_bytes(), name
    manifest, expected = manifest_of(out), manifest_of(clean)
    timing = ("seconds", "cpu_seconds", "worker")
    assert [{k: v for k, v in p.items() if k not in timing} for p in manifest["parts"]] == [
        {k: v for k, v in p.items() if k not in timing} for p in expected["parts"]
    ]
    # The partitions finished before the kill were not run again.
    ran_by = [p["worker"] for p in manifest["parts"]]
    assert len(set(ran_by) & set(old_workers)) and len(set(ran_by) & set(new_workers))


# --------------------------------------------------------------------------
# The reads path: FASTA and FASTQ reads aligned to a germline set on the workers

READ_LOCI = ("IGH", "IGK", "TRB")


@pytest.fixture(scope="module")
def reads(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """Simulated reads as FASTQ (plain, cut into blocks) and FASTA.gz (one partition), each
    with broken records; the germline set; each file's one-process outputs."""
    from testkit import germline_sets, simulate

    root = tmp_path_factory.mktemp("reads")
    germline = [str(p) for p in germline_sets.write_germline(root, "human", READ_LOCI).values()]
    sim = simulate.Simulator(germline_sets.alleles("human", READ_LOCI))
    seqs = [r.sequence for r in sim.reads(300, seed=5, mutation_rate=0.03)]
    fastq = root / "reads.fastq"
    with fastq.open("w") as fh:
        for i, seq in enumerate(seqs[:200]):
            quality = "I" * (len(seq) - (i == 77))  # record 77: a quality one base short
            seq = seq[:40] + "*" + seq[41:] if i == 150 else seq
            fh.write(f"@q{i} lane 1\n{seq}\n+\n{quality}\n")
    fasta = root / "reads.fasta.gz"
    with gzip.open(fasta, "wt") as fh:
        for i, seq in enumerate(seqs[200:]):
            fh.write(f">f{i}\n{seq[:70]}\n{seq[70:]}\n" + (">bad\nACGT*ACGT\n" if i == 30 else ""))
    single: dict[str, tuple[bytes, list[bytes]]] = {}
    for command, path in (("annotate", fastq), ("annotate", fasta), ("align", fastq)):
        out = root / f"{command}-{path.name}.tsv"
        done = velm(command, str(path), "--germline", *germline, "-o", str(out), "-q")
        assert done.returncode == 1, done.stderr  # the broken records
        failures = out.with_name(out.name.removesuffix(".tsv") + ".failures.tsv")
        single[f"{command} {path.name}"] = (
            out.read_bytes(),
            failures.read_bytes().splitlines()[1:],
        )
    return {"fastq": fastq, "fasta": fasta, "germline": germline, "single": single}


@pytest.mark.slow
@pytest.mark.command
def test_reads_on_a_scheduler_by_address(reads: dict[str, Any], tmp_path: Path) -> None:
    """FASTQ blocks and a FASTA.gz file, annotated and aligned by workers that never see the
    germline files: the same rows and failures as one process, file by file."""
    germline = reads["germline"]
    fastq, fasta = str(reads["fastq"]), str(reads["fasta"])
    with dask_processes(tmp_path, 2) as (address, _, _):
        cluster_args = ["--germline", *germline, "--cluster", address, "--blocksize", "16kB"]
        annotated = velm("annotate", fastq, fasta, "-o", str(tmp_path / "out"), *cluster_args)
        aligned = velm("align", fastq, "-o", str(tmp_path / "aligned"), *cluster_args, "-q")
    assert annotated.returncode == aligned.returncode == 1, annotated.stderr + aligned.stderr
    assert "velm-markup: germline set: " in annotated.stderr
    for out, files in (("out", ["annotate reads.fastq", "annotate reads.fasta.gz"]),
                       ("aligned", ["align reads.fastq"])):  # fmt: skip
        manifest = manifest_of(tmp_path / out)
        text, failures = check_parts(tmp_path / out, manifest)
        want = [reads["single"][f] for f in files]
        assert text == want[0][0] + b"".join(t.partition(b"\n")[2] for t, _ in want[1:])
        assert failures == [f for _, fails in want for f in fails]
        sources = [Path(p["source"]).name for p in manifest["parts"]]
        assert sources.count("reads.fastq") > 3 and sources.count("reads.fasta.gz") <= 1
    assert len(failures) == 2 and b"\tq77\tsequence and quality differ" in failures[0]


@pytest.mark.slow
@pytest.mark.command
def test_reads_resume_redoes_a_removed_part(reads: dict[str, Any], tmp_path: Path) -> None:
    """A reads run stopped midway, one finished partition's record then removed: --resume
    runs that partition and the unfinished ones, keeps the others, and the parts equal the
    one-process output."""
    out = tmp_path / "out"
    args = ["annotate", str(reads["fastq"]), "--germline", *reads["germline"], "-o", str(out)]
    args += ["--blocksize", "2kB", "--cluster", "local:2", "-q"]
    cmd = [sys.executable, "-m", "velm_markup", *args]
    status = run_then_stop(cmd, tmp_path / "command.log", lambda: done_records(out) >= 5, sigterm)
    assert status == 130, (tmp_path / "command.log").read_text()
    records = sorted(out.glob(".velm-markup-*/done/*.json"))
    first = {int(p.name[5:10]): json.loads(p.read_text())["worker"] for p in records}
    removed = int(records[0].name[5:10])
    records[0].unlink()
    done = velm(*args, "--resume")
    assert done.returncode == 1, done.stderr
    manifest = manifest_of(out)
    text, failures = check_parts(out, manifest)
    assert (text, failures) == reads["single"]["annotate reads.fastq"]
    workers = [p["worker"] for p in manifest["parts"]]
    assert len(workers) > len(first)
    assert all(workers[i] == w for i, w in first.items() if i != removed)
    assert workers[removed] not in first.values()


# --------------------------------------------------------------------------
# An object store: an S3-compatible server the tests start and stop by its process id

S3_CREDENTIALS = {"AWS_ACCESS_KEY_ID": "test", "AWS_SECRET_ACCESS_KEY": "test"}


@contextlib.contextmanager
def moto_server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[Any, int]]:
    """(an s3fs filesystem on a fresh server with a bucket `bucket`, the server's port); the
    server is stopped by its process id on exit."""
    pytest.importorskip("s3fs")
    pytest.importorskip("moto.server")
    import s3fs

    port = free_port()
    log = tmp_path_factory.mktemp("moto") / "moto.log"
    with open(log, "wb") as fh:
        proc = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
            stdout=fh,
            stderr=subprocess.STDOUT,
        )
    try:
        deadline = time.monotonic() + 60
        while True:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 1):
                break
            assert proc.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.1)
        fs = s3fs.S3FileSystem(
            key="test",
            secret="test",
            endpoint_url=f"http://127.0.0.1:{port}",
            client_kwargs={"region_name": "eu-west-1"},
        )
        fs.mkdir("bucket")
        yield fs, port
    finally:
        stop(proc)


@pytest.fixture(scope="module")
def s3(tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[Any, dict[str, str]]]:
    """(an s3fs filesystem on the server, the environment that points the command at it)."""
    with moto_server(tmp_path_factory) as (fs, port):
        env = {**ENV, **S3_CREDENTIALS, "AWS_DEFAULT_REGION": "eu-west-1",
               "FSSPEC_S3_ENDPOINT_URL": f"http://127.0.0.1:{port}"}  # fmt: skip
        yield fs, env


@pytest.mark.slow
@pytest.mark.command
def test_object_store_output(
    data: dict[str, Path], s3: tuple[Any, dict[str, str]], tmp_path: Path
) -> None:
    """-o s3://...: workers write their parts straight to the store, under a prefix of their
    run; the manifest, written last, names exactly them; a second run's commit removes the
    first run's parts, and a failed run leaves the store as it was."""
    fs, env = s3
    args = ["annotate", str(data["split"] / "q-*"), "--example", "-o", "s3://bucket/out"]

    def run(*extra: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "velm_markup", *args, "--cluster", "local:2", *extra],
            env=env, capture_output=True, text=True, timeout=TIMEOUT,
        )  # fmt: skip

    done = run("--blocksize", "60kB")
    assert done.returncode == 1, done.stderr
    first = set(fs.find("bucket/out"))
    done = run("--blocksize", "100kB")
    assert done.returncode == 1, done.stderr
    assert "parts in s3://bucket/out" in done.stderr
    manifest = json.loads(fs.cat("bucket/out/_SUCCESS"))
    named = {f"bucket/out/{p[k]}" for p in manifest["parts"] for k in ("part", "failures")}
    assert set(fs.find("bucket/out")) == named | {"bucket/out/_SUCCESS"}
    assert not named & first  # a run's parts have a prefix of their own
    assert {n.split("/")[2] for n in named if "_failures" not in n} == {
        manifest["parts"][0]["part"].split("/")[0]
    }
    body = []
    for p in manifest["parts"]:
        head, _, rows = gzip.decompress(fs.cat(f"bucket/out/{p['part']}")).partition(b"\n")
        body.append(rows)
    assert head + b"\n" + b"".join(body) == data["single"].read_bytes()
    failures = [
        row
        for p in manifest["parts"]
        for row in fs.cat(f"bucket/out/{p['failures']}").splitlines()[1:]
    ]
    assert failures == split_failures(data)
    # An unreadable input: the store keeps the committed run, and nothing of the failed one.
    before = {name: fs.cat(name) for name in fs.find("bucket/out")}
    [args[1]], message = _bad_utf8(data, tmp_path)
    failed = run("--blocksize", "60kB")
    assert failed.returncode == 3 and message in failed.stderr, failed.stderr
    fs.invalidate_cache()
    assert {name: fs.cat(name) for name in fs.find("bucket/out")} == before


@pytest.mark.slow
@pytest.mark.command
def test_stopped_client_resumes(data: dict[str, Path], tmp_path: Path) -> None:
    """SIGTERM to the command: exit 130, one line saying how to resume, the finished
    partitions kept and OUT's visible files untouched; --resume finishes the run."""
    out = tmp_path / "out"
    args = ["annotate", str(data["whole"]), "--example", "-o", str(out), "--blocksize", "4kB"]
    cmd = [sys.executable, "-m", "velm_markup", *args, "--cluster", "local:2", "-q"]
    status = run_then_stop(cmd, tmp_path / "command.log", lambda: done_records(out) >= 10, sigterm)
    stderr = (tmp_path / "command.log").read_text()
    assert status == 130, stderr
    [line] = stderr.splitlines()
    assert "interrupted" in line and "--resume" in line
    assert not (out / "_SUCCESS").exists() and not list(out.glob("part-*"))
    done = velm(*args, "--cluster", "local:2", "--resume", "-q")
    assert done.returncode == 1, done.stderr
    text, failures = check_parts(out, manifest_of(out))
    assert text == data["single"].read_bytes()
    assert failures == data["failures"].read_bytes().splitlines()[1:]


@pytest.mark.slow
@pytest.mark.command
def test_inputs_on_an_object_store(
    data: dict[str, Path], reads: dict[str, Any], s3: tuple[Any, dict[str, str]], tmp_path: Path
) -> None:
    """Inputs on the store, matched by a glob and cut into blocks read through the store's
    own file objects (whose readlines takes no size hint): query tables, and reads (FASTQ in
    blocks, FASTA.gz whole, each file's kind told by its content); the rows and failures
    those of one process."""
    fs, env = s3
    for path in data["split"].iterdir():  # q-1.tsv plain, cut into blocks; the others gzip
        fs.put(str(path), f"bucket/tables/{path.name}")
    fs.put(str(reads["fastq"]), "bucket/reads/a.fastq")
    fs.put(str(reads["fasta"]), "bucket/reads/b.fasta.gz")

    def run(*args: str) -> tuple[bytes, list[bytes]]:
        out = tmp_path / f"out{len(list(tmp_path.iterdir()))}"
        done = subprocess.run(
            [sys.executable, "-m", "velm_markup", "annotate", *args, "-o", str(out),
             "--cluster", "local:2", "--blocksize", "16kB", "-q"],
            env=env, capture_output=True, text=True, timeout=TIMEOUT,
        )  # fmt: skip
        assert done.returncode == 1, done.stderr
        return check_parts(out, manifest_of(out))

    assert run("s3://bucket/tables/q-*", "--example") == (
        data["single"].read_bytes(),
        split_failures(data),
    )
    text, failures = run("s3://bucket/reads/*", "--germline", *reads["germline"])
    want = [reads["single"][f"annotate reads.{kind}"] for kind in ("fastq", "fasta.gz")]
    assert text == want[0][0] + want[1][0].partition(b"\n")[2]
    assert failures == want[0][1] + want[1][1]
