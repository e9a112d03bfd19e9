"""Change-O's scripts on the command's output with IMGT-gapped V genes: CreateGermlines.py
rebuilds each row's germline from the gapped V's coordinates, np1, the D, np2 and the J,
and takes the row only when it is as long as sequence_alignment; DefineClones.py groups
the rows it took. Reads simulated with codon and error indels, and the real sequences of
the AIRR Community's example file with OGRDB's human set."""

from __future__ import annotations

import csv
import json
import subprocess
import sys
from pathlib import Path

import pytest

from testkit import germline_sets
from testkit.simulate import Simulator, write_reads

pytestmark = pytest.mark.command

DATA = Path(__file__).parent / "data" / "airr"


def velm(*args: object) -> None:
    cmd = [sys.executable, "-m", "velm_markup", *map(str, args)]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr


def changeo(script: str, *args: object) -> dict[str, str]:
    """The script's closing counts (RECORDS, PASS, FAIL...)."""
    run = subprocess.run(
        [script, *map(str, args)], capture_output=True, text=True, timeout=300, check=True
    )
    counts = {}
    for line in run.stdout.splitlines():
        key, sep, value = line.strip().partition(">")
        if sep and key.isupper():
            counts[key] = value.strip()
    return counts


def create_germlines(rows: Path, germline: list[Path], tmp: Path) -> tuple[Path, list[str]]:
    """CreateGermlines.py's output and the rows it failed, with why."""
    refs = tmp / "refs.fasta"
    refs.write_text("".join(p.read_text() for p in germline))
    log = tmp / "germlines.log"
    counts = changeo(
        "CreateGermlines.py", "-d", rows, "-r", refs, "-g", "dmask", "--log", log,
        "--outdir", tmp, "--outname", "cg", "--failed",
    )  # fmt: skip
    failed = [
        block.split("\n", 1)[0] + ": " + block.split("ERROR>", 1)[1].strip()
        for block in log.read_text().split("ID>")
        if "ERROR>" in block
    ]
    assert counts["RECORDS"] == str(len(rows.read_text().splitlines()) - 1)
    return tmp / "cg_germ-pass.tsv", failed


def _rows(path: Path) -> list[dict[str, str]]:
    with path.open(newline="") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


@pytest.mark.parametrize("locus", ["IGH", "IGK", "TRB"])
def test_create_germlines_takes_every_simulated_row(locus: str, tmp_path: Path) -> None:
    sim = Simulator(germline_sets.alleles("human", (locus,)))
    reads = sim.reads(300, seed=29, mutation_rate=0.05, indel_rate=0.3, error_indel_rate=0.2)
    write_reads(reads, tmp_path / "reads.fasta", tmp_path / "truth.tsv")
    paths = germline_sets.write_germline(tmp_path / "set", "human", (locus,))
    # Change-O reads no allele of the test kit's six-base D-REGIONs named IGHD*01..05
    # (its D names need a gene number): without them it would drop their D's bases.
    d = paths.get("D")
    if d is not None:
        records = d.read_text().split(">")[1:]
        d.write_text("".join(">" + r for r in records if "|IGHD*" not in r))
    out = tmp_path / "out.tsv"
    velm("annotate", tmp_path / "reads.fasta", "--germline", *paths.values(), "-o", out, "-q")
    rows = _rows(out)
    assert any("." in r["sequence_alignment"] for r in rows)
    # the reads with an indel in the V, D region or J are among them
    assert sum(bool(r.indel or r.frameshift) for r in reads) > 50
    passed, failed = create_germlines(out, list(paths.values()), tmp_path)
    assert failed == []
    taken = _rows(passed)
    assert len(taken) == len(rows)
    for row in taken:
        # the germline Change-O built lines up with the read's row, column for column
        assert len(row["germline_alignment_d_mask"]) == len(row["sequence_alignment"])
    # The audit reads every row, those that leave out the read's insertions too, and finds
    # no contradiction.
    summary = tmp_path / "audit.json"
    velm(
        "audit", out, "-o", tmp_path / "audit.tsv", "--summary-json", summary, "-q",
        "--fail-on", "contradict", "--fail-on", "unusable",
    )  # fmt: skip
    found = json.loads(summary.read_text())
    assert found["unusable"] == {}
    assert found["fields"]["v_cigar"]["conventions"]["insertions left out of the rows"] > 0


def test_create_germlines_and_define_clones_on_the_example_file(tmp_path: Path) -> None:
    from testkit.published_sets import write_published

    paths = write_published(tmp_path / "human", "bcr", "human")
    example = _rows(DATA / "rearrangement-example.tsv")
    reads = tmp_path / "example.fasta"
    reads.write_text("".join(f">{r['sequence_id']}\n{r['sequence']}\n" for r in example))
    out = tmp_path / "out.tsv"
    velm("annotate", reads, "--germline", *paths.values(), "-o", out, "-q")
    rows = _rows(out)
    assert len(rows) == len(example)
    # SRR765688.7787's V gains 6 bases against the allele: Change-O's rows drop them
    (gained,) = (r for r in rows if r["sequence_id"] == "SRR765688.7787")
    assert "6I" in gained["v_cigar"] and gained["v_germline_start"] == "1"
    passed, failed = create_germlines(out, [p for k, p in paths.items() if k != "C"], tmp_path)
    assert failed == []
    clones = changeo(
        "DefineClones.py", "-d", passed, "--act", "set", "--model", "ham", "--norm", "len",
        "--dist", "0.16", "--outdir", tmp_path, "--outname", "clones",
    )  # fmt: skip
    assert clones["RECORDS"] == str(len(rows)) and clones["FAIL"] == "0"
    assert [r["sequence_id"] for r in _rows(tmp_path / "clones_clone-pass.tsv")] != []
    # the rows keep what the audit checks: no contradiction
    audit = tmp_path / "audit.tsv"
    velm(
        "audit", out, "--germline", *paths.values(), "-o", audit, "-q",
        "--fail-on", "contradict", "--fail-on", "unusable",
    )  # fmt: skip
