"""A run's outputs are committed together: when the failures file, a report or a summary
cannot be written, nothing of the run stands under a final name and the status says so."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

from velm_markup.annotate import shipped
from velm_markup.cli import FAILED
from velm_markup.outputs import OutputError, StagedFile, TsvSink, commit_all


def velm(*args: object) -> subprocess.CompletedProcess[str]:
    cmd = [sys.executable, "-m", "velm_markup", *map(str, args)]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


def with_a_bad_record(tmp_path: Path) -> Path:
    lines = Path(shipped("queries.tsv")).read_text().splitlines()
    fields = lines[1].split("\t")
    fields[3] = "elsewhere"  # an unknown scaffold: the record is rejected
    src = tmp_path / "in.tsv"
    src.write_text("\n".join([*lines, "\t".join(fields)]) + "\n")
    return src


REFERENCE = [
    f"--scaffolds={shipped('scaffolds.tsv')}",
    f"--regions={shipped('regions.tsv')}",
    f"--d-genes={shipped('d_genes.fasta')}",
]


@pytest.mark.command
@pytest.mark.parametrize(
    ("command", "option", "target"),
    [
        ("annotate", "--failures", "/dev/full"),  # a full disk, found as the file is closed
        ("annotate", "--failures", "{out}/missing/failures.tsv"),  # cannot be created
        ("audit", "--summary-json", "/dev/full"),
        ("audit", "--summary-json", "{out}/missing/summary.json"),
    ],
)
def test_an_output_that_cannot_be_written_keeps_none(
    tmp_path: Path, command: str, option: str, target: str
) -> None:
    out = tmp_path / "out"
    out.mkdir()
    path = target.format(out=out)
    if command == "annotate":
        args: list[Any] = [with_a_bad_record(tmp_path), *REFERENCE]
    else:
        args = [tmp_path / "rows.tsv", "--report", out / "report.tsv"]
        assert velm("annotate", "--example-queries", "-o", args[0], "-q").returncode == 0
    done = velm(command, *args, "-o", out / "x.tsv", option, path, "-q")
    assert done.returncode == FAILED, done.stderr
    assert f"{path}: cannot " in done.stderr and "no output was kept" in done.stderr
    assert list(out.iterdir()) == []  # no output, no failures file, no report, no .part


def test_a_rename_that_fails_takes_back_those_placed(tmp_path: Path) -> None:
    output = TsvSink(str(tmp_path / "x.tsv"))
    output.begin(["a"])
    summary = StagedFile(str(tmp_path / "x.json"), b"{}\n")
    # the output's final name turns out to be a folder that holds a file: its rename fails
    (tmp_path / "x.tsv").mkdir()
    (tmp_path / "x.tsv" / "kept").write_text("")
    with pytest.raises(OutputError, match="x.tsv: cannot write"):
        commit_all([output, summary])  # the summary is placed first, then taken back
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.tsv"]
    assert list((tmp_path / "x.tsv").iterdir()) == [tmp_path / "x.tsv" / "kept"]


@pytest.mark.slow
@pytest.mark.command
@pytest.mark.parametrize("option", ["--summary-json", "--report-html"])
def test_a_cluster_run_whose_page_cannot_be_written_keeps_no_output(
    tmp_path: Path, option: str
) -> None:
    out = tmp_path / "out"
    out.mkdir()
    path = out / "missing" / "page"
    args = [with_a_bad_record(tmp_path), *REFERENCE, "--cluster", "local:1"]
    done = velm("annotate", *args, "-o", out / "parts", option, path, "-q")
    assert done.returncode == FAILED, done.stderr
    assert f"{path}: cannot " in done.stderr
    assert list(out.iterdir()) == []  # no parts, no manifest, no staging area
