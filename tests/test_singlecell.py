"""Reads as labs have them: Cell Ranger contigs with their annotation table or JSON, and
pRESTO-annotated reads; the output loads in scirpy cell by cell, and the titles' columns are
those Change-O's ParseHeaders.py reads from the same titles."""

from __future__ import annotations

import csv
import json
import random
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from testkit.germline_sets import alleles, write_germline
from testkit.simulate import Simulator, TruthRead
from velm_markup.records import RecordError
from velm_markup.titles import PLAIN, Titles, presto, recognise

# Cell Ranger's V(D)J annotation table, as its documentation lists the columns (and the
# real file in the project's shared data has them in this order).
CSV_HEADER = [
    "barcode",
    "is_cell",
    "contig_id",
    "high_confidence",
    "length",
    "chain",
    "v_gene",
    "d_gene",
    "j_gene",
    "c_gene",
    "full_length",
    "productive",
    "fwr1",
    "fwr1_nt",
    "cdr1",
    "cdr1_nt",
    "fwr2",
    "fwr2_nt",
    "cdr2",
    "cdr2_nt",
    "fwr3",
    "fwr3_nt",
    "cdr3",
    "cdr3_nt",
    "fwr4",
    "fwr4_nt",
    "reads",
    "umis",
    "raw_clonotype_id",
    "raw_consensus_id",
    "exact_subclonotype_id",
]


def velm(*args: object, **kw: Any) -> subprocess.CompletedProcess[str]:
    cmd = [sys.executable, "-m", "velm_markup", *map(str, args)]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


def germline_args(germline: list[str]) -> list[str]:
    """The germline set, and workers: chunks of one record go through worker processes."""
    return ["--germline", *germline, "--jobs", "2"]


def rows(path: Path) -> list[dict[str, str]]:
    with open(path, newline="") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


class Contig:
    def __init__(self, barcode: str, n: int, read: TruthRead, is_cell: bool, umis: int) -> None:
        self.barcode, self.name, self.read = barcode, f"{barcode}_contig_{n}", read
        self.is_cell, self.high_confidence, self.umis, self.reads = is_cell, n != 3, umis, 7 * umis


def productive_reads(sim: Simulator, rng: random.Random) -> Iterator[TruthRead]:
    while True:
        r = sim.read(rng, "x", reverse_fraction=0.0, inframe_fraction=1.0)
        if r.productive:
            yield r


@pytest.fixture(scope="module")
def germline(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    paths = write_germline(tmp_path_factory.mktemp("g"), "human", ("IGH", "IGK"))
    return [str(p) for p in paths.values()]


@pytest.fixture(scope="module")
def contigs() -> list[Contig]:
    """Five cells: heavy and light chains, one with a second light chain, one with a heavy
    chain alone; and a contig of a barcode that is no cell."""
    rng = random.Random(31)
    heavy = productive_reads(Simulator(alleles("human", ("IGH",))), rng)
    light = productive_reads(Simulator(alleles("human", ("IGK",))), rng)
    made: list[Contig] = []
    for cell, chains in enumerate(("HL", "HLL", "HL", "H", "HL", "L")):
        barcode = "".join(rng.choice("ACGT") for _ in range(16)) + "-1"
        for n, chain in enumerate(chains, 1):
            read = next(heavy if chain == "H" else light)
            made.append(Contig(barcode, n, read, cell != 5, 1 + len(made)))
    return made


def write_fasta(path: Path, contigs: list[Contig]) -> Path:
    path.write_text("".join(f">{c.name}\n{c.read.sequence}\n" for c in contigs))
    return path


def write_csv(path: Path, contigs: list[Contig]) -> Path:
    with open(path, "w", newline="") as fh:
        out = csv.DictWriter(fh, CSV_HEADER, restval="")
        out.writeheader()
        for c in contigs:
            out.writerow(
                {
                    "barcode": c.barcode,
                    "is_cell": str(c.is_cell).lower(),
                    "contig_id": c.name,
                    "high_confidence": str(c.high_confidence).lower(),
                    "length": len(c.read.sequence),
                    "chain": c.read.locus,
                    "reads": c.reads,
                    "umis": c.umis,
                }
            )
    return path


def write_json(path: Path, contigs: list[Contig], bad: str | None = None) -> Path:
    """all_contig_annotations.json as Cell Ranger writes it: a list of contig objects with
    its documented keys, four-space indented."""
    records = [
        {
            "barcode": c.barcode,
            "contig_name": c.name,
            "sequence": bad if bad is not None and i == 2 else c.read.sequence,
            "quals": "I" * len(c.read.sequence),
            "read_count": c.reads,
            "umi_count": c.umis,
            "is_cell": c.is_cell,
            "high_confidence": c.high_confidence,
            "productive": True,
            "filtered": True,
            "annotations": [{"feature": {"region_type": "L-REGION+V-REGION"}}],
            "info": {"raw_clonotype_id": None},
        }
        for i, c in enumerate(contigs)
    ]
    path.write_text(json.dumps(records, indent=4))
    return path


def expected(c: Contig) -> dict[str, str]:
    return {
        "cell_id": c.barcode,
        "umi_count": str(c.umis),
        "consensus_count": str(c.reads),
        "is_cell": "T" if c.is_cell else "F",
        "high_confidence": "T" if c.high_confidence else "F",
    }


@pytest.mark.command
def test_contig_titles_alone_give_the_cell(
    tmp_path: Path, germline: list[str], contigs: list[Contig]
) -> None:
    fasta = write_fasta(tmp_path / "contigs.fasta", contigs)
    done = velm("annotate", fasta, "--germline", *germline, "-o", tmp_path / "out.tsv")
    assert done.returncode == 0, done.stderr
    got = rows(tmp_path / "out.tsv")
    assert [(r["sequence_id"], r["cell_id"]) for r in got] == [(c.name, c.barcode) for c in contigs]
    assert "umi_count" not in got[0]


@pytest.mark.command
@pytest.mark.parametrize("given", ["beside", "option", "gzip beside", "json option"])
def test_contigs_with_their_annotation_table(
    tmp_path: Path, germline: list[str], contigs: list[Contig], given: str
) -> None:
    fasta = write_fasta(tmp_path / "all_contig.fasta", contigs)
    table = write_csv(tmp_path / "annotations.csv", contigs)
    if given == "json option":
        table = write_json(tmp_path / "contigs.json", contigs)
    args: list[object] = ["--contig-annotations", table] if "option" in given else []
    if "option" not in given:
        beside = tmp_path / "all_contig_annotations.csv"
        if given == "gzip beside":
            import gzip

            beside = beside.with_suffix(".csv.gz")
            beside.write_bytes(gzip.compress(table.read_bytes()))
        else:
            table.rename(beside)
    out = tmp_path / "out.parquet"
    done = velm("annotate", fasta, "--germline", *germline, "-o", out, *args)
    assert done.returncode == 0, done.stderr
    assert "umi_count, consensus_count, is_cell, high_confidence" in done.stderr
    import pyarrow.parquet as pq

    table_out = pq.read_table(out)
    assert str(table_out.schema.field("is_cell").type) == "bool"
    assert str(table_out.schema.field("umi_count").type) == "int64"
    got = table_out.to_pylist()
    for row, c in zip(got, contigs, strict=True):
        assert row["sequence_id"] == c.name
        assert (row["umi_count"], row["consensus_count"]) == (c.umis, c.reads)
        assert (row["is_cell"], row["high_confidence"]) == (c.is_cell, c.high_confidence)


@pytest.mark.command
def test_the_json_is_the_reads_by_itself(
    tmp_path: Path, germline: list[str], contigs: list[Contig]
) -> None:
    source = write_json(tmp_path / "all_contig_annotations.json", contigs, bad="ACGT*ACGT")
    out = tmp_path / "out.tsv"
    done = velm("annotate", source, *germline_args(germline), "-o", out, "--chunk-rows", 1)
    assert done.returncode == 1, done.stderr
    got = rows(out)
    kept = [c for i, c in enumerate(contigs) if i != 2]
    assert [r["sequence_id"] for r in got] == [c.name for c in kept]
    assert [{k: r[k] for k in expected(c)} for r, c in zip(got, kept, strict=True)] == [
        expected(c) for c in kept
    ]
    # the failure names the line its contig's object starts on
    [failure] = rows(tmp_path / "out.failures.tsv")
    lines = source.read_text().splitlines()
    start = next(i for i, t in enumerate(lines) if contigs[2].name in t)
    while lines[start].strip() != "{":
        start -= 1
    assert (failure["line"], failure["sequence_id"]) == (str(start + 1), contigs[2].name)
    # the same rows as the FASTA with the annotation table beside it
    write_fasta(tmp_path / "all_contig.fasta", kept)
    write_csv(tmp_path / "all_contig_annotations.csv", contigs)
    out2 = tmp_path / "out2.tsv"
    done = velm("annotate", tmp_path / "all_contig.fasta", "--germline", *germline, "-o", out2)
    assert done.returncode == 0, done.stderr
    assert out2.read_text() == out.read_text()


@pytest.mark.command
@pytest.mark.parametrize(
    ("text", "where"),
    [("[", ":1: not a JSON contig object"), ('[{"sequence": "ACGT"} {', ":1: not a JSON")],
)
def test_a_broken_json_is_unreadable(
    tmp_path: Path, germline: list[str], text: str, where: str
) -> None:
    source = tmp_path / "all_contig_annotations.json"
    source.write_text(text)
    done = velm("annotate", source, "--germline", *germline, "-o", tmp_path / "out.tsv")
    assert done.returncode == 3 and where in done.stderr, done.stderr
    assert not (tmp_path / "out.tsv").exists()


@pytest.mark.command
@pytest.mark.parametrize("reads", [True, False])
def test_the_annotation_table_as_reads_says_what_to_give(
    tmp_path: Path, germline: list[str], contigs: list[Contig], reads: bool
) -> None:
    table = write_csv(tmp_path / "all_contig_annotations.csv", contigs)
    given = ["--germline", *germline] if reads else ["--example"]  # or as a QUERIES table
    done = velm("annotate", table, *given, "-o", tmp_path / "out.tsv")
    assert done.returncode == 3
    assert "a Cell Ranger contig annotation table, not reads" in done.stderr
    assert "*_contig.fasta" in done.stderr and "all_contig_annotations.json" in done.stderr


SCIRPY = """
import json, sys, warnings
warnings.simplefilter("ignore")
import awkward as ak
import scirpy as ir
adata = ir.io.read_airr(sys.argv[1])
ir.pp.index_chains(adata)
ir.tl.chain_qc(adata)
chains = ak.to_list(adata.obsm["airr"]["sequence_id"])
print(json.dumps({
    "cells": list(adata.obs_names),
    "chains": dict(zip(adata.obs_names, chains)),
    "pairing": adata.obs["chain_pairing"].astype(str).to_dict(),
}))
"""


@pytest.mark.command
def test_scirpy_loads_one_cell_per_barcode_with_every_chain(
    tmp_path: Path, germline: list[str], contigs: list[Contig]
) -> None:
    fasta = write_fasta(tmp_path / "filtered_contig.fasta", contigs)
    write_csv(tmp_path / "filtered_contig_annotations.csv", contigs)
    out = tmp_path / "out.tsv"
    done = velm("annotate", fasta, *germline_args(germline), "-o", out, "--chunk-rows", 1)
    assert done.returncode == 0, done.stderr
    run = subprocess.run(
        [sys.executable, "-c", SCIRPY, out], capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    loaded = json.loads(run.stdout)
    barcodes = list(dict.fromkeys(c.barcode for c in contigs))
    assert loaded["cells"] == barcodes
    for barcode in barcodes:
        names = [c.name for c in contigs if c.barcode == barcode]
        assert sorted(loaded["chains"][barcode]) == sorted(names)
    loci = {b: "".join(c.read.locus[2] for c in contigs if c.barcode == b) for b in barcodes}
    pairing = {"HK": "single pair", "HKK": "extra VJ", "H": "orphan VDJ", "K": "orphan VJ"}
    assert loaded["pairing"] == {b: pairing[loci[b]] for b in barcodes}


# pRESTO titles: sequence_id, then each key as Change-O names it
PRESTO_KEYS = ("CONSCOUNT", "DUPCOUNT", "CELL", "UMI", "PRCONS", "LOCUS")


@pytest.mark.command
def test_presto_titles_as_parse_headers_reads_them(
    tmp_path: Path, germline: list[str], contigs: list[Contig]
) -> None:
    good = tmp_path / "good.fastq"
    with open(good, "w") as fh:
        for i, c in enumerate(contigs):
            title = f"R{i}|CONSCOUNT={i + 2}|DUPCOUNT={10 * i}|CELL=C{i % 3}|UMI=AC{i}|PRCONS=IGHG"
            title += "|LOCUS=odd" if i % 2 else ""
            fh.write(f"@{title}\n{c.read.sequence}\n+\n{'I' * len(c.read.sequence)}\n")
    fastq = tmp_path / "reads.fastq"
    with open(fastq, "w") as fh:
        fh.write(good.read_text())
        fh.write("@bad|CONSCOUNT=many\nACGTACGT\n+\nIIIIIIII\n")
        # past the first titles (64 KiB), which give the columns
        fh.write("@filler|CONSCOUNT=1\nACGTACGT\n+\nIIIIIIII\n" * 2000)
        fh.write("@late|CONSCOUNT=1|NEWKEY=1\nACGTACGT\n+\nIIIIIIII\n")
    out = tmp_path / "out.tsv"
    done = velm("annotate", fastq, "--germline", *germline, "-o", out)
    assert done.returncode == 1, done.stderr
    got = rows(out)
    parsed = subprocess.run(
        ["ParseHeaders.py", "table", "-s", good, "-f", "ID", *PRESTO_KEYS, "--outname", "ph"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert parsed.returncode == 0, parsed.stderr
    theirs = rows(tmp_path / "ph_headers.tab")
    assert len(theirs) == len(contigs)
    columns = ("consensus_count", "duplicate_count", "cell_id", "umi", "prcons", "title_locus")
    assert list(got[0])[-len(columns) :] == list(columns)
    for row, their in zip(got, theirs, strict=False):
        assert row["sequence_id"] == their["ID"]
        assert [row[c] for c in columns] == [their[k] for k in PRESTO_KEYS]
        assert row["locus"] == "IGH" or row["locus"] == "IGK"  # the job's own, not the title's
    failures = {r["sequence_id"]: r["reason"] for r in rows(tmp_path / "out.failures.tsv")}
    assert failures["bad"] == "consensus_count is not an integer: 'many'"
    assert "key 'NEWKEY' is not among this input's" in failures["late"]


@pytest.mark.parametrize(
    ("words", "kind", "columns"),
    [
        ([], "plain", ()),
        (["r1", "r2"], "plain", ()),
        (["M99641|IGHV1-18*01|Homo sapiens"], "plain", ()),  # IMGT's pipes: no KEY=value
        (["AAACCTGAGCGATAGC-1_contig_1", "AAACCTGAGCGATAGC-1_contig_2"], "tenx", ("cell_id",)),
        (["AAACCTGAGCGATAGC-1_contig_1", "r2"], "tenx", ("cell_id",)),
        (["r2", "AAACCTGAGCGATAGC-1_contig_1"], "plain", ()),
        (
            ["r1|CONSCOUNT=2", "r2|umicount=3|CELL=x"],
            "presto",
            ("consensus_count", "umi_count", "cell_id"),
        ),  # fmt: skip
        (["r1|SEQUENCE=x"], "presto", ("title_sequence",)),
    ],
)
def test_kinds_of_titles(words: list[str], kind: str, columns: tuple[str, ...]) -> None:
    found = recognise(words, ["sequence_id", "sequence"])
    assert (found.kind, found.columns) == (kind, columns)


@pytest.mark.parametrize(
    ("titles", "word", "result"),
    [
        (PLAIN, "r1|A=1", ("r1|A=1", [])),
        (presto(["A", "IS_CELL"], []), "r1|is_cell=true|a=1", ("r1", ["1", "T"])),
        (presto(["A"], []), "r1", ("r1", [""])),
        (presto(["A"], []), "r1|A=1|A=2", ("r1", ["2"])),  # the last wins, as in pRESTO
        (presto(["A"], []), "r1|A", "field 'A' (not KEY=value)"),
        (presto(["A"], []), "r1|B=1", "key 'B' is not among this input's (A, from its first"),
        (presto(["CONSCOUNT"], []), "r1|CONSCOUNT=1.5", "consensus_count is not an integer"),
        (presto(["IS_CELL"], []), "r1|IS_CELL=maybe", "is_cell is not a boolean: 'maybe'"),
        (Titles("tenx", ("cell_id",)), "ACGT-1_contig_2", ("ACGT-1_contig_2", ["ACGT-1"])),
        (Titles("tenx", ("cell_id",)), "read7", ("read7", [""])),
    ],
)
def test_title_values(titles: Titles, word: str, result: tuple[str, list[str]] | str) -> None:
    if isinstance(result, str):
        with pytest.raises(RecordError, match=result.replace("(", r"\(").replace(")", r"\)")):
            titles.split(word)
    else:
        assert titles.split(word) == result


@pytest.mark.parametrize("piece", [1, 7, 4096])
@pytest.mark.parametrize("indent", [None, 4])
def test_the_json_streams_in_pieces(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, piece: int, indent: int | None
) -> None:
    """Contigs read a piece at a time, objects and characters cut anywhere: the objects
    json.load reads, each with the line its object starts on."""
    from velm_markup import singlecell

    records = [
        {"contig_name": f"c{i}", "sequence": "ACGT" * i, "note": "é∑😀" * i, "n": [i, {"x": None}]}
        for i in range(12)
    ]
    path = tmp_path / "contigs.json"
    text = json.dumps(records, indent=indent, ensure_ascii=False)
    path.write_text(text, encoding="utf-8")
    monkeypatch.setattr(singlecell, "_READ_BYTES", piece)
    got = list(singlecell.contigs(str(path)))
    assert [r for r, _ in got] == json.loads(text)
    top = " " * (indent or 0) + "{"  # a contig's object, not one inside it
    starts = [i + 1 for i, line in enumerate(text.splitlines()) if line == top]
    assert [line for _, line in got] == (starts if indent else [1] * len(records))
