"""FASTA and FASTQ readers: every record read or rejected on its own, whatever the line
endings, the chunk size or the bytes of its title."""

from __future__ import annotations

import bz2
import random
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from testkit import fastx
from testkit.germline_sets import write_germline
from velm_markup import readers
from velm_markup.inputs import Chunk
from velm_markup.readers import (
    MAX_READ_LENGTH,
    ReadsReader,
    kind_of,
    parse_records,
    record_start,
)

Failure = tuple[int, str, str]


def read_all(path: Path, fastq: bool, chunk_rows: int) -> tuple[list[readers.Read], list[Failure]]:
    """Every read and failure of a file, read in chunks of about chunk_rows records."""
    reads: list[readers.Read] = []
    bad: list[Failure] = []
    with ReadsReader(str(path), fastq) as reader:
        for block in reader.blocks(chunk_rows):
            r, b = parse_records(block.decode(), fastq)
            reads += r
            bad += b
    return reads, bad


@pytest.mark.parametrize(
    ("data", "fastq", "ids", "bad"),
    [
        (b">a x\nAC\nGT\n>b\n\n>c\nA\n", False, ["a", "c"], [(4, "b", "empty sequence")]),
        (b"\xef\xbb\xbf>a\nACGT\n", False, ["a"], []),
        (b"ACGT\n>a\nAC\n", False, ["a"], [(1, "", "sequence before the first '>' title")]),
        (b">a\r\nAC\r\nGT\r\n>b\r\nA\r\n", False, ["a", "b"], []),  # CRLF
        (b">a\rAC\rGT\r>b\rA\r", False, ["a", "b"], []),  # CR alone
        # a title that is not UTF-8 is read as Latin-1: no byte lost
        (b">t\xe4st x\nACGT\n>\xc3\xa9\nAC\n", False, ["t\xe4st", "\xe9"], []),
        # letters are checked before any change of case: no SS, no S
        (
            ">a\nACßGT\n>b\nſACG\n".encode(),
            False,
            [],
            [
                (1, "a", "not a nucleotide sequence: ['ß']"),
                (3, "b", "not a nucleotide sequence: ['ſ']"),
            ],
        ),
        (b">a\nacgtrykmswbdhvn\n", False, ["a"], []),
        (
            b"@a\nACGT\n+\nIIII\n@b\nACGT\n+\nII\n",
            True,
            ["a"],
            [(5, "b", "sequence and quality differ in length")],
        ),
        (b"@a\nACGT\n-\nIIII\n", True, [], [(1, "a", "not a four-line FASTQ record: no '+' line")]),
        (
            b"@a\nACGT\n+\nIIII\n@b\nAC\n",
            True,
            ["a"],
            [(5, "b", "not a four-line FASTQ record: the input ends")],
        ),
        # a record without its '+' line costs only itself
        (
            b"@a\nACGT\nIIII\n@b\nACGT\n+\nIIII\n@c\nAC\n+\n@I\n",
            True,
            ["b", "c"],
            [(1, "a", "not a four-line FASTQ record: no '+' line")],
        ),
        # blank lines between records are skipped
        (b"@a\nACGT\n+\nIIII\n\n\n@b\nAC\n+\nII\n\n", True, ["a", "b"], []),
        (b"@a\rACGT\r+\rIIII\r@b\rAC\r+\rII\r", True, ["a", "b"], []),
        (b"junk\n@a\nAC\n+\nII\n", True, ["a"], [(1, "", "not a FASTQ record: no '@' title")]),
        (b"@a\n\n+\n\n@b\nAC\n+\nII\n", True, ["b"], [(1, "a", "empty sequence")]),
    ],
)
def test_records(
    data: bytes, fastq: bool, ids: list[str], bad: list[Failure], tmp_path: Path
) -> None:
    path = tmp_path / "r"
    path.write_bytes(data)
    for chunk_rows in (1, 1000):
        reads, failures = read_all(path, fastq, chunk_rows)
        assert [r.sid for r in reads] == ids and sorted(failures) == sorted(bad)
    # the lines a caller decoded already (the cluster's chunks) give the same records
    if b"\r" not in data and data.isascii():
        lines = data.decode().split("\n")[:-1]
        decoded, failures = parse_records(Chunk(1, lines), fastq)
        assert [r.sid for r in decoded] == ids and sorted(failures) == sorted(bad)


def test_a_read_past_the_length_limit_is_rejected(tmp_path: Path) -> None:
    path = tmp_path / "r.fa"
    path.write_bytes(b">long\n" + b"A" * (MAX_READ_LENGTH + 1) + b"\n>short\nACGT\n")
    reads, failures = read_all(path, False, 1)
    assert [r.sid for r in reads] == ["short"]
    assert failures == [
        (
            1,
            "long",
            f"a read of {MAX_READ_LENGTH + 1:,} bases: reads are limited to {MAX_READ_LENGTH:,}",
        )
    ]


@pytest.mark.parametrize("ending", [b"\n", b"\r\n", b"\r"])
@pytest.mark.parametrize("fastq", [False, True])
def test_a_record_too_long_to_hold_is_skipped_as_it_is_read(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, ending: bytes, fastq: bool
) -> None:
    """The reader never holds much more than MAX_RECORD_BYTES of one record: the rest is
    dropped as it is read, the record rejected, and the records around it kept with their
    line numbers."""
    monkeypatch.setattr(readers, "MAX_RECORD_BYTES", 5000)
    monkeypatch.setattr(readers, "_READ_SIZE", 700)
    monkeypatch.setattr(readers, "_MAX_READ_SIZE", 1500)
    long = [b"A" * 60] * 2000  # a genome's stretch, 60 letters a line
    if fastq:
        # a's quality begins with '@': it is no start of the long record
        records = [[b"@a", b"ACGT", b"+", b"@III"], [b"@big", b"A" * 50_000, b"+", b"@" * 50_000]]
        records += [[b"@c", b"ACGT", b"+", b"@III"]]
    else:
        records = [[b">a", b"ACGT"], [b">big", *long], [b">c", b"ACGT"]]
    data = b"".join(line + ending for r in records for line in r)
    path = tmp_path / "r"
    path.write_bytes(data)
    held: list[int] = []
    with ReadsReader(str(path), fastq) as reader:
        blocks = list(reader.blocks(1))
    held = [len(b.data) for b in blocks]
    reads, failures = [], []
    for b in blocks:
        r, f = parse_records(b.decode(), fastq)
        reads += r
        failures += f
    assert max(held) < 5000 + 2 * 1500 + 1024
    assert [(r.line, r.sid) for r in reads] == [
        (1, "a"),
        (len(records[0]) + len(records[1]) + 1, "c"),
    ]
    assert [(line, sid) for line, sid, _ in failures] == [(len(records[0]) + 1, "big")]
    assert "more than 5,000 bytes" in failures[0][2]


@pytest.mark.parametrize(
    ("data", "pos", "fastq", "start"),
    [
        (b">a\nAC\n>b\nA\n", 0, False, 0),
        (b">a\nAC\n>b\nA\n", 1, False, 6),
        (b">a\rAC\r>b\rA\r", 1, False, 6),
        (b">a\r\nAC\r\n>b\r\n", 1, False, 8),
        (b"AC>b\n", 0, False, -1),  # not at a line's start
        (b"@a\nAC\n+\nII\n@b\nAC\n+\nII\n", 1, True, 11),
        # a quality line that begins with '@' is no record start
        (b"@a\nAC\n+\n@I\n@b\nAC\n+\nII\n", 1, True, 11),
        (b"@a\nAC\n+\n@I\n", 1, True, -1),
        # the lines after a start must be whole to tell it: -1 until they are
        (b"x\n@b\nAC\n+\nII", 0, True, -1),
        (b"x\n@b\nAC\n+\nII\n", 0, True, 2),
        (b"x\r@b\rAC\r+\rII\r", 0, True, -1),  # the last CR may be half a CRLF
        (b"x\r@b\rAC\r+\rII\rx", 0, True, 2),
        # an '@' line whose third line is not '+', or whose quality is not as long
        (b"@a\nAC\nII\n@b\nAC\n+\nII\n", 0, True, 9),
        (b"@a\nAC\n+\nI\n@b\nAC\n+\nII\n", 0, True, 10),
        # a well-shaped '@' line inside a record that a line before it begins (and the
        # one after it, which such a line precedes) is no sure start
        (b"@a\n@C\n+\n+C\n@\nAC\n+\nII\n@b\nAC\n+\nII\n", 1, True, 21),
    ],
)
def test_record_start(data: bytes, pos: int, fastq: bool, start: int) -> None:
    assert record_start(data, pos, fastq) == start


@pytest.mark.parametrize(
    ("head", "kind"),
    [
        (b">r1\nACGT", "fasta"),
        (b"\xef\xbb\xbf\n@r1", "fastq"),
        (b"ACGTNacgt\n>r2\n", "fasta"),  # FASTA without its first title
        (b"sequence_id\tsequence", "table"),
        (b"", "table"),
    ],
)
def test_kind_of(head: bytes, kind: str) -> None:
    assert kind_of(head) == kind


# --- rows + failures = records in ------------------------------------------------------------

GOOD = ("good", "lower", "latin1")
KINDS = (*GOOD, "no_plus", "short_quality", "eszett", "empty", "blank_inside", "long_s")


def fastq_record(kind: str, i: int, seq: str, quality: str = "I") -> list[bytes]:
    title = b"@r%d" % i + (b"\xe9" if kind == "latin1" else b"") + b" some words"
    s = seq.lower() if kind == "lower" else seq
    s = {"eszett": s[:1] + "ß" + s[1:], "long_s": "ſ" + s, "empty": ""}.get(kind, s)
    raw = s.encode()
    # quality letters that begin titles and '+' lines too: a quality line is no title
    qual = (quality * len(raw)).encode()[: len(raw) - (kind == "short_quality")]
    lines = [title, raw, b"+", qual]
    if kind == "no_plus":
        # its quality line then stands where the '+' line was: one that began with '+'
        # would be a '+' line, and the record whole if the next line were as long
        lines[3] = lines[3].replace(b"+", b"I")
        del lines[2]
    if kind == "blank_inside":
        lines.insert(2, b"")
    return lines


@st.composite
def inputs(draw: Any) -> tuple[bytes, bool, list[str], int]:
    fastq = draw(st.booleans())
    ending = draw(st.sampled_from([b"\n", b"\r\n", b"\r"]))
    kinds = draw(st.lists(st.sampled_from(KINDS), min_size=1, max_size=30))
    lines: list[bytes] = []
    for i, kind in enumerate(kinds):
        seq = draw(st.text("ACGTN", min_size=1, max_size=40))
        quality = draw(st.text("I@+#", min_size=1, max_size=4))
        if fastq:
            lines += fastq_record(kind, i, seq, quality)
        else:
            record = fastq_record(kind, i, seq)
            lines += [b">" + record[0][1:], *(record[1][j : j + 7] for j in range(0, 40, 7))]
        lines += [b""] * draw(st.integers(0, 2))  # blank lines between records
    data = b"".join(line + ending for line in lines)
    if draw(st.booleans()):
        data = data.removesuffix(ending)
    good = [
        k in GOOD or (not fastq and k in ("no_plus", "short_quality", "blank_inside"))
        for k in kinds
    ]
    ids = [
        f"r{i}" + ("\xe9" if k == "latin1" else "")
        for i, (k, g) in enumerate(zip(kinds, good, strict=True))
        if g
    ]
    return data, fastq, ids, draw(st.integers(1, 4))


@settings(max_examples=150, deadline=None)
@given(inputs())
def test_every_record_is_one_read_or_one_failure(
    tmp_path_factory: pytest.TempPathFactory, case: tuple[bytes, bool, list[str], int]
) -> None:
    data, fastq, ids, chunk_rows = case
    path = tmp_path_factory.mktemp("r") / "r"
    path.write_bytes(data)
    reads, failures = read_all(path, fastq, chunk_rows)
    expected = fastx.records(data, fastq)
    assert len(reads) + len(failures) == len(expected)
    assert [r.sid for r in reads] == ids
    # each read, or failure, at the line its record begins on
    assert sorted([r.line for r in reads] + [f[0] for f in failures]) == [e.line for e in expected]


# --- the command ---------------------------------------------------------------------------


def velm(*args: object, **kw: Any) -> subprocess.CompletedProcess[str]:
    cmd = [sys.executable, "-m", "velm_markup", *map(str, args)]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


@pytest.fixture(scope="module")
def igh(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    paths = write_germline(tmp_path_factory.mktemp("g"), "human", ("IGH",))
    return [str(p) for p in paths.values()]


IGHV = (
    "CAGGTGCAGCTGGTGCAGTCTGGGGCTGAGGTGAAGAAGCCTGGGGCCTCAGTGAAGGTCTCCTGCAAGGCTTCTGGATACACC"
    "TTCACCGGCTACTATATGCACTGGGTGCGACAGGCCCCTGGACAAGGGCTTGAGTGGATGGGATGGATCAACCCTAACAGTGGTG"
)


def table_lines(path: Path) -> list[str]:
    return path.read_text(encoding="utf-8").splitlines()[1:] if path.exists() else []


@pytest.mark.command
@pytest.mark.parametrize(
    ("data", "status", "ids", "failed"),
    [
        # finding: one FASTQ record without its '+' line rejected the good ones after it
        (
            b"".join(
                b"@r%d\n%s\n+\n%s\n" % (i, IGHV.encode(), b"I" * len(IGHV)) for i in range(3)
            ).replace(b"+\nI", b"I", 1),
            1,
            ["r1", "r2"],
            ["r0"],
        ),
        # CR line endings: every read written
        (
            (b"".join(b">r%d\r%s\r" % (i, IGHV.encode()) for i in range(10))),
            0,
            [f"r{i}" for i in range(10)],
            [],
        ),
        # one Latin-1 byte in one title: that read is written, under its Latin-1 name
        (b">r\xe9 x\n%s\n>r2\n%s\n" % (IGHV.encode(), IGHV.encode()), 0, ["r\xe9", "r2"], []),
        # blank lines inside a FASTQ: nothing misframed
        (
            b"@a\n%s\n+\n%s\n\n@b\n%s\n+\n%s\n" % ((IGHV.encode(), b"I" * len(IGHV)) * 2),
            0,
            ["a", "b"],
            [],
        ),
        # letters checked before any change of case: ß is no SS
        ((">a\n" + IGHV + "\n>b\n" + IGHV[:50] + "ß" + IGHV[50:]).encode(), 1, ["a"], ["b"]),
    ],
)
@pytest.mark.parametrize("jobs", [1, 2])
def test_the_command_writes_or_rejects_every_record(
    tmp_path: Path,
    igh: list[str],
    data: bytes,
    status: int,
    ids: list[str],
    failed: list[str],
    jobs: int,
) -> None:
    reads = tmp_path / "reads"
    reads.write_bytes(data)
    out = tmp_path / "out.tsv"
    args = ("-o", out, "-q", "--chunk-rows", 1, "--jobs", jobs)
    done = velm("annotate", reads, "--germline", *igh, *args)
    assert done.returncode == status, done.stderr
    rows = [line.split("\t") for line in table_lines(out)]
    failures = [line.split("\t") for line in table_lines(tmp_path / "out.failures.tsv")]
    assert [r[0] for r in rows] == ids
    assert [f[1] for f in failures] == failed
    assert all(r[1] == IGHV for r in rows)  # the sequence as it came


@pytest.mark.command
@pytest.mark.parametrize(
    ("data", "args", "status", "message"),
    [
        (b"", [], 3, "r: empty file: no reads (FASTA or FASTQ) and no table"),
        (bz2.compress(b">r\nACGT\n"), [], 3, "r: bzip2-compressed: only gzip is read"),
        (b"\x28\xb5\x2f\xfd" + b"\0" * 20, [], 3, "r: zstd-compressed: only gzip is read"),
        (b">r\nACGT\n", ["--order"], 2, "READS is required; --germline takes every file"),
    ],
)
def test_messages_speak_of_reads(
    tmp_path: Path, igh: list[str], data: bytes, args: list[str], status: int, message: str
) -> None:
    reads = tmp_path / "r"
    reads.write_bytes(data)
    out = tmp_path / "out.tsv"
    if args == ["--order"]:  # the reads after --germline, which takes them as a germline file
        done = velm("annotate", "--germline", *igh, reads, "-o", out)
    else:
        done = velm("annotate", reads, "--germline", *igh, "-o", out)
    assert done.returncode == status and message in done.stderr, done.stderr
    assert not out.exists()


@pytest.mark.command
def test_reads_whose_first_title_is_missing(tmp_path: Path, igh: list[str]) -> None:
    """A first line of sequence is FASTA that lacks its first title: those lines are one
    rejected record, the reads after them are read (not a table without its header)."""
    reads = tmp_path / "r.fa"
    reads.write_text(f"{IGHV[:60]}\n{IGHV[60:]}\n>r2\n{IGHV}\n")
    out = tmp_path / "out.tsv"
    done = velm("annotate", reads, "--germline", *igh, "-o", out, "-q")
    assert done.returncode == 1, done.stderr
    assert [r.split("\t")[0] for r in table_lines(out)] == ["r2"]
    failures = table_lines(tmp_path / "out.failures.tsv")
    assert failures == ["1\t\tsequence before the first '>' title"]


@pytest.mark.command
def test_the_top_level_help_names_reads() -> None:
    done = velm("--help")
    assert done.returncode == 0
    assert "annotate reads (FASTA or FASTQ, with --germline) or aligned queries" in " ".join(
        done.stdout.split()
    )


@pytest.mark.command
def test_length_limits_of_reads_and_alleles(tmp_path: Path, igh: list[str]) -> None:
    """A read past the limit is rejected with the reason, the reads around it written; an
    allele past its limit refuses the set by name; a read that holds more of one allele
    than a traceback may take is rejected alone, in bounded memory."""
    from velm_markup.germline import MAX_ALLELE_LENGTH, load_germline

    rng = random.Random(8)
    reads = tmp_path / "r.fa"
    long = "".join(rng.choices("ACGT", k=MAX_READ_LENGTH + 1))
    reads.write_text(f">a\n{IGHV}\n>long\n{long}\n>b\n{IGHV}\n")
    out = tmp_path / "out.tsv"
    done = velm("annotate", reads, "--germline", *igh, "-o", out, "-q")
    assert done.returncode == 1, done.stderr
    assert [r.split("\t")[0] for r in table_lines(out)] == ["a", "b"]
    (failure,) = table_lines(tmp_path / "out.failures.tsv")
    assert failure == f"3\tlong\ta read of {MAX_READ_LENGTH + 1:,} bases: reads are limited to " + (
        f"{MAX_READ_LENGTH:,}"
    )
    allele = tmp_path / "c.fasta"
    allele.write_text(">IGHG9*01\n" + "".join(rng.choices("ACGT", k=MAX_ALLELE_LENGTH + 1)))
    done = velm("annotate", reads, "--germline", *igh, allele, "-o", out, "-q")
    assert done.returncode == 3 and "allele 'IGHG9*01': 20,001 bases" in done.stderr
    # a 4 kb constant gene whole in a read: past the traceback's bound even on its stretch
    c = "".join(rng.choices("ACGT", k=4000))
    allele.write_text(f">IGHG9*01\n{c}\n")
    j = load_germline(igh).by_name["IGHJ4*02"].sequence  # a C is looked for past a J
    reads.write_text(f">a\n{IGHV}\n>all\n{IGHV}GGGTATAGCAGC{j}{c}\n")
    done = velm("annotate", reads, "--germline", *igh, allele, "-o", out, "-q")
    assert done.returncode == 1, done.stderr
    assert [r.split("\t")[0] for r in table_lines(out)] == ["a"]
    (failure,) = table_lines(tmp_path / "out.failures.tsv")
    assert failure.startswith("3\tall\tan alignment too large to trace: 4000 read bases")
