"""Several inputs on one machine: in the order given (patterns expanded in name order), one
output whose last column names each row's input, the failures file naming it too, --jobs
across them, and honest statuses."""

from __future__ import annotations

import csv
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

from velm_markup.annotate import shipped
from velm_markup.cli import OK, REJECTED, UNREADABLE

pytestmark = pytest.mark.command

REFERENCE = [
    f"--scaffolds={shipped('scaffolds.tsv')}",
    f"--regions={shipped('regions.tsv')}",
    f"--d-genes={shipped('d_genes.fasta')}",
]


def velm(*args: object, **kw: Any) -> subprocess.CompletedProcess[str]:
    cmd = [sys.executable, "-m", "velm_markup", *map(str, args)]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


def table(path: Path) -> list[list[str]]:
    with open(path, newline="") as fh:
        return list(csv.reader(fh, delimiter="\t"))


def queries(path: Path, copies: int, bad: bool = False, extra: str | None = None) -> Path:
    """The sample queries `copies` times; the last record's scaffold unknown when `bad`, and
    a passed-through column `extra`."""
    header, *records = Path(shipped("queries.tsv")).read_text().splitlines()
    records = records * copies
    if bad:
        fields = records[-1].split("\t")
        fields[3] = "elsewhere"
        records[-1] = "\t".join(fields)
    if extra is not None:
        header += f"\t{extra}"
        records = [f"{r}\t{extra}{i}" for i, r in enumerate(records)]
    path.write_text("\n".join([header, *records]) + "\n")
    return path


def alone(tmp_path: Path, source: Path) -> tuple[list[list[str]], list[list[str]]]:
    """The rows and failures of one input run by itself."""
    out = tmp_path / f"alone-{source.stem}.tsv"
    velm("annotate", source, *REFERENCE, "-o", out, "-q")
    failures = tmp_path / f"alone-{source.stem}.failures.tsv"
    return table(out), table(failures)[1:] if failures.exists() else []


def test_inputs_and_patterns_in_order_into_one_output(tmp_path: Path) -> None:
    folder = tmp_path / "runs"
    folder.mkdir()
    b = queries(folder / "b.tsv", 30, bad=True)
    a = queries(folder / "a.tsv", 20)
    first = queries(tmp_path / "first.tsv", 10, bad=True)
    out = tmp_path / "out.tsv"
    pattern = str(folder / "*.tsv")
    done = velm("annotate", first, pattern, *REFERENCE, "-o", out, "--jobs", 3, "--chunk-rows", 9)
    assert done.returncode == REJECTED, done.stderr
    rows = table(out)
    assert rows[0][-1] == "input_file"
    expected = [rows[0]]
    failures_expected = []
    for source in (first, a, b):  # the pattern's files in name order
        (header, *body), rejected = alone(tmp_path, source)
        assert header == rows[0][:-1]
        expected += [[*r, str(source)] for r in body]
        failures_expected += [[*f, str(source)] for f in rejected]
    assert rows == expected
    failures = table(tmp_path / "out.failures.tsv")
    assert failures[0] == ["line", "sequence_id", "reason", "input_file"]
    assert failures[1:] == failures_expected and len(failures_expected) == 2
    # nothing rejected: status 0
    clean = velm("annotate", a, queries(tmp_path / "c.tsv", 3), *REFERENCE, "-o", out, "-q")
    assert clean.returncode == OK, clean.stderr
    assert not (tmp_path / "out.failures.tsv").exists()


def test_inputs_with_other_columns_leave_them_empty(tmp_path: Path) -> None:
    a = queries(tmp_path / "a.tsv", 2, extra="cell_id")
    b = queries(tmp_path / "b.tsv", 2)
    c = queries(tmp_path / "c.tsv", 2, extra="sample")
    out = tmp_path / "out.parquet"
    done = velm("annotate", a, b, c, *REFERENCE, "-o", out, "-q")
    assert done.returncode == OK, done.stderr
    import pyarrow.parquet as pq

    got = pq.read_table(out).to_pylist()
    assert list(got[0])[-3:] == ["cell_id", "sample", "input_file"]
    assert [(r["cell_id"], r["sample"], r["input_file"]) for r in got] == (
        [(f"cell_id{i}", None, str(a)) for i in range(14)]
        + [(None, None, str(b))] * 14
        + [(None, f"sample{i}", str(c)) for i in range(14)]
    )


@pytest.mark.parametrize(
    ("inputs", "message"),
    [
        (["{a}", "{missing}"], "missing.tsv: cannot open"),
        (["{a}", "{folder}/*.nothing"], "*.nothing: no file matches"),
        (["{a}", "{a}"], "a.tsv: given twice"),
    ],
)
def test_an_input_that_cannot_be_read_keeps_nothing(
    tmp_path: Path, inputs: list[str], message: str
) -> None:
    a = queries(tmp_path / "a.tsv", 2)
    names = {"a": a, "missing": tmp_path / "missing.tsv", "folder": tmp_path}
    out = tmp_path / "out" / "x.tsv"
    out.parent.mkdir()
    done = velm("annotate", *[i.format(**names) for i in inputs], *REFERENCE, "-o", out)
    assert done.returncode == UNREADABLE and message in done.stderr, done.stderr
    assert list(out.parent.iterdir()) == []


def test_reads_of_each_kind_in_one_run(tmp_path: Path) -> None:
    reads = Path(shipped("example_reads.fasta")).read_text().split(">")[1:]
    records = [(r.split("\n", 1)[0], r.split("\n", 1)[1].replace("\n", "")) for r in reads]
    fasta = tmp_path / "one.fasta"
    fasta.write_text("".join(f">{n}\n{s}\n" for n, s in records[:10]))
    fastq = tmp_path / "two.fastq"
    fastq.write_text("".join(f"@{n}\n{s}\n+\n{'I' * len(s)}\n" for n, s in records[10:]))
    germline = shipped("example_germline.fasta")
    out = tmp_path / "out.tsv"
    done = velm(
        "annotate", fasta, fastq, "--germline", germline, "-o", out, "--jobs", 2, "--chunk-rows", 1
    )
    assert done.returncode == OK, done.stderr
    each = []
    for source in (fasta, fastq):
        one = tmp_path / f"{source.stem}.tsv"
        assert velm("annotate", source, "--germline", germline, "-o", one, "-q").returncode == 0
        header, *body = table(one)
        each += [[*r, str(source)] for r in body]
    assert table(out) == [[*header, "input_file"], *each]


def test_audit_of_several_inputs_names_them_in_the_report(tmp_path: Path) -> None:
    rows = tmp_path / "rows.tsv"
    assert velm("annotate", "--example-queries", "-o", rows, "-q").returncode == OK
    header, *body = rows.read_text().splitlines()
    at = header.split("\t").index("v_cigar")
    fields = body[0].split("\t")
    fields[at] = "1M"  # a CIGAR its row's alignment contradicts
    other = tmp_path / "other.tsv"
    other.write_text("\n".join([header, "\t".join(fields), *body[1:]]) + "\n")
    out, report = tmp_path / "out.tsv", tmp_path / "report.tsv"
    done = velm("audit", rows, other, "-o", out, "--report", report, "-q")
    assert done.returncode == OK, done.stderr
    found = table(report)
    assert found[0][-1] == "input_file" and len(found) > 1
    assert {r[-1] for r in found[1:]} == {str(other)}
    assert [r[-1] for r in table(out)[1:]] == [str(rows)] * len(body) + [str(other)] * len(body)
