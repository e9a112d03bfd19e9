"""The run report: its counts against inputs whose answers are known, the same counts however
the run is shared out, runs that annotate nothing, chains per cell against scirpy, the report
of other tools' files, and the page as a browser shows it."""

from __future__ import annotations

import base64
import csv
import gzip
import io
import json
import random
import re
import shutil
import subprocess
import sys
import warnings
from collections import Counter
from pathlib import Path
from typing import Any

import pytest

from testkit.germline_sets import alleles, write_germline
from testkit.simulate import Simulator
from velm_markup.report.stats import Layout, RunStats, classify_cell, mutation_bin

DATA = Path(__file__).parent / "data" / "airr"
COLUMNS = "sequence_id locus v_call j_call junction junction_aa productive v_identity cell_id"
# Rows whose counts are worked out by hand below; identities as fractions and as percentages.
KNOWN = [
    "a1 IGH IGHV3-23*01,IGHV3-23D*01 IGHJ4*02 TGTGCGAGAGATTACTGG CARDYW T 0.95 c1",
    "a2 IGH IGHV1-2*02 IGHJ4*02 TGTGCGAGATGG CARW F 1.0 c1",
    "a3 IGH IGHV1-2*04 - - - F 0.87 -",
    "a4 IGK IGKV1-5*01 IGKJ1*01 TGTCAACAGTATAATAGTTATTCGACGTTC CQQYNSYSTF T 97.5 c1",
    "a5 TRB TRBV20-1*01 TRBJ2-7*01 TGCAGTGCTAGAGATCGGGGTTACGAGCAGTACTTC CSARDRGYEQYF T 0.7 c2",
    "a6 - - - - - F - c3",
    "a7 IGK IGKV3-20*01 IGKJ2*01 TGTCAGCAGTATGGTAGCTCACCGTACACTTTT CQQYGSSPYTF T 0.99 c1",
]


def mutation(**bins: int) -> list[int]:
    out = [0] * 31
    for k, n in bins.items():
        out[int(k[1:])] = n
    return out


EXPECTED_LOCI = {
    "IGH": {
        "reads": 3,
        "with_v": 3,
        "with_j": 2,
        "with_junction": 2,
        "productive": 1,
        "annotated": 2,
        "v_genes": {"IGHV1-2": 2, "IGHV3-23": 1},
        "j_genes": {"IGHJ4": 2},
        "junction_aa_length": {"4": 1, "6": 1},
        "v_mutation_percent": mutation(b0=1, b5=1, b13=1),
    },
    "IGK": {
        "reads": 2,
        "with_v": 2,
        "with_j": 2,
        "with_junction": 2,
        "productive": 2,
        "annotated": 2,
        "v_genes": {"IGKV1-5": 1, "IGKV3-20": 1},
        "j_genes": {"IGKJ1": 1, "IGKJ2": 1},
        "junction_aa_length": {"10": 1, "11": 1},
        "v_mutation_percent": mutation(b1=1, b2=1),
    },
    "TRB": {
        "reads": 1,
        "with_v": 1,
        "with_j": 1,
        "with_junction": 1,
        "productive": 1,
        "annotated": 1,
        "v_genes": {"TRBV20-1": 1},
        "j_genes": {"TRBJ2-7": 1},
        "junction_aa_length": {"12": 1},
        "v_mutation_percent": mutation(b30=1),
    },
    "unassigned": {
        "reads": 1,
        "with_v": 0,
        "with_j": 0,
        "with_junction": 0,
        "productive": 0,
        "annotated": 0,
        "v_genes": {},
        "j_genes": {},
        "junction_aa_length": {},
        "v_mutation_percent": mutation(),
    },
}
# c1: IGH a1 and IGK a4, a7 (a2 is not productive); c2: TRB a5; c3: no productive chain.
EXPECTED_CELLS = {
    "cells": 3,
    "receptor_type": {"BCR": 1, "TCR": 1, "no IR": 1},
    "receptor_subtype": {"IGH+IGK": 1, "TRA+TRB": 1, "no IR": 1},
    "chain_pairing": {"extra VJ": 1, "orphan VDJ": 1, "no IR": 1},
}


def known_table(path: Path) -> Path:
    rows = [COLUMNS, *KNOWN]
    path.write_text(
        "".join("\t".join("" if f == "-" else f for f in r.split()) + "\n" for r in rows)
    )
    return path


def velm(*args: object, **kw: Any) -> subprocess.CompletedProcess[str]:
    cmd = [sys.executable, "-m", "velm_markup", *map(str, args)]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


def counts(data: dict[str, Any]) -> dict[str, Any]:
    """The counts of a summary, without what differs between runs of the same rows."""
    return {k: v for k, v in data.items() if k not in ("seconds", "inputs", "output")}


def same_order(d: dict[str, Any]) -> dict[str, Any]:
    return {k: dict(sorted(v.items())) if isinstance(v, dict) else v for k, v in d.items()}


@pytest.mark.command
def test_counts_of_a_table_whose_answers_are_known(tmp_path: Path) -> None:
    table = known_table(tmp_path / "known.tsv")
    done = velm("report", table, "-o", tmp_path / "p.html", "--summary-json", tmp_path / "s.json")
    assert done.returncode == 0, done.stderr
    data = json.loads((tmp_path / "s.json").read_text())
    packed = tmp_path / "known.tsv.gz"
    packed.write_bytes(gzip.compress(table.read_bytes()))
    assert (
        velm(
            "report", packed, "-o", tmp_path / "p.html", "--summary-json", tmp_path / "z.json", "-q"
        ).returncode
        == 0
    )
    assert counts(json.loads((tmp_path / "z.json").read_text())) == counts(data)
    # 5 of 7 rows have a V, a J and a junction
    for bar, status in (("0.7", 0), ("0.75", 7)):
        barred = velm("report", table, "-o", tmp_path / "p.html", "--min-annotated", bar, "-q")
        assert barred.returncode == status, barred.stderr
    assert list(data["loci"]) == ["IGH", "IGK", "TRB", "unassigned"]  # loci in AIRR order
    assert {k: same_order(v) for k, v in data["loci"].items()} == EXPECTED_LOCI
    assert (data["records"], data["rows"], data["rejected"]) == (7, 7, 0)
    assert data["totals"]["annotated"] == 5 and data["annotated_share"] == round(5 / 7, 6)
    assert {
        k: dict(sorted(v.items())) if isinstance(v, dict) else v for k, v in data["cells"].items()
    } == {
        k: dict(sorted(v.items())) if isinstance(v, dict) else v for k, v in EXPECTED_CELLS.items()
    }
    assert "IGH: 3 reads, 3 with a V, 2 with a J, 2 with a junction, 1 productive" in done.stderr


def test_merging_chunks_gives_the_counts_of_one() -> None:
    """Rows counted in any split, merged through JSON (as cluster partitions are), count as
    they do in one piece; a cell's chains in two chunks add up."""
    layout = Layout(COLUMNS.split())
    lines = ["\t".join("" if f == "-" else f for f in r.split()) for r in KNOWN]
    whole = RunStats()
    whole.add_lines(layout, lines)
    for cut in range(len(lines) + 1):
        a, b = RunStats(), RunStats()
        a.add_lines(layout, lines[:cut])
        b.add_lines(layout, lines[cut:])
        a.merge(RunStats.from_json(b.to_json(cells=True)))
        assert a.to_json() == whole.to_json()


@pytest.mark.parametrize(
    ("chains", "expected"),
    [
        ({}, ("no IR", "no IR", "no IR")),
        ({"IGH": 1, "IGK": 1}, ("BCR", "IGH+IGK", "single pair")),
        ({"IGH": 2, "IGL": 2}, ("BCR", "IGH+IGL", "two full chains")),
        ({"IGH": 1, "IGK": 1, "IGL": 1}, ("BCR", "IGH+IGK/L", "extra VJ")),
        ({"IGK": 1, "IGL": 1}, ("BCR", "ambiguous", "ambiguous")),
        ({"TRB": 2, "TRA": 1}, ("TCR", "TRA+TRB", "extra VDJ")),
        ({"TRD": 1}, ("TCR", "TRG+TRD", "orphan VDJ")),
        ({"TRA": 1, "IGH": 1}, ("ambiguous", "ambiguous", "ambiguous")),
        ({"TRA": 3, "TRB": 1}, ("multichain", "multichain", "multichain")),
        ({"IGK": 2, "IGL": 1}, ("multichain", "multichain", "multichain")),
    ],
)
def test_chain_pairing_categories(chains: dict[str, int], expected: tuple[str, str, str]) -> None:
    """scirpy's documented categories (receptor type, subtype, chain pairing); a chain that is
    not productive does not count."""
    stats = RunStats()
    stats.add_row({"locus": "IGH", "productive": "F", "junction_aa": "CARW", "cell_id": "c"})
    for locus, n in chains.items():
        for _ in range(n):
            stats.add_row(
                {"locus": locus, "productive": "T", "junction_aa": "CARW", "cell_id": "c"}
            )
    assert stats.cells is not None
    assert classify_cell(stats.cells["c"]) == expected


@pytest.mark.parametrize(
    ("identity", "expected"),
    [
        ("1", 0),
        ("0.99", 1),
        ("0.93", 7),
        ("93", 7),
        ("0.7", 30),
        ("0.2", 30),
        ("", None),
        ("nan", None),
        ("-1", None),
        ("x", None),
    ],
)
def test_mutation_bins(identity: str, expected: int | None) -> None:
    assert mutation_bin(identity) == expected


# --- the command on reads ------------------------------------------------------------------


@pytest.fixture(scope="module")
def igh_trb(tmp_path_factory: pytest.TempPathFactory) -> tuple[list[str], Path]:
    """An IGH and TRB germline set, and simulated reads of both with a rejected record."""
    directory = tmp_path_factory.mktemp("reads")
    sets = [str(p) for p in write_germline(directory, "human", ("IGH", "TRB")).values()]
    sim = Simulator(alleles("human", ("IGH", "TRB")))
    rng = random.Random(7)
    reads = [sim.read(rng, f"r{i}", mutation_rate=0.05, partial3_fraction=0.2) for i in range(120)]
    fasta = directory / "reads.fasta"
    with open(fasta, "w") as f:
        for r in reads:
            f.write(f">{r.sequence_id}\n{r.sequence}\n")
        f.write(">bad\nACGT*ACGT\n")
    return sets, fasta


def reference_counts(path: Path) -> dict[str, Counter[str]]:
    """Per locus, the funnel counted from the written rows, read back by the csv module."""
    out: dict[str, Counter[str]] = {}
    with open(path, newline="") as fh:
        for row in csv.DictReader(fh, delimiter="\t"):
            c = out.setdefault(row["locus"] or "unassigned", Counter())
            c["reads"] += 1
            c["with_v"] += bool(row["v_call"])
            c["with_j"] += bool(row["j_call"])
            c["with_junction"] += bool(row["junction"])
            c["productive"] += row["productive"] == "T"
            if row["v_call"]:
                c["v " + row["v_call"].split(",")[0].split("*")[0]] += 1
            if row["junction_aa"]:
                c[f"length {len(row['junction_aa'])}"] += 1
    return out


def as_reference(data: dict[str, Any]) -> dict[str, Counter[str]]:
    out = {}
    for name, s in data["loci"].items():
        c: Counter[str] = Counter(
            {k: s[k] for k in ("reads", "with_v", "with_j", "with_junction", "productive") if s[k]}
        )
        c.update({"v " + g: n for g, n in s["v_genes"].items()})
        c.update({"length " + k: n for k, n in s["junction_aa_length"].items()})
        out[name] = c
    return out


@pytest.mark.command
def test_annotate_counts_however_the_run_is_shared_out(
    tmp_path: Path, igh_trb: tuple[list[str], Path]
) -> None:
    sets, fasta = igh_trb
    runs = {"one": ["--chunk-rows", 7], "jobs": ["--jobs", 2, "--chunk-rows", 5]}
    summaries = {}
    for name, extra in runs.items():
        out = tmp_path / f"{name}.tsv"
        summary = tmp_path / f"{name}.json"
        done = velm(
            "annotate", fasta, "--germline", *sets, "-o", out, "--summary-json", summary, *extra
        )
        assert done.returncode == 1, done.stderr  # the bad record
        summaries[name] = json.loads(summary.read_text())
    data = summaries["one"]
    assert counts(summaries["jobs"]) == counts(data)
    assert as_reference(data) == reference_counts(tmp_path / "one.tsv")
    assert (data["records"], data["rows"], data["rejected"]) == (121, 120, 1)
    assert data["rejected_reasons"] == {"not a nucleotide sequence": 1}
    assert set(data["loci"]) <= {"IGH", "TRB", "unassigned"} and data["cells"] is None
    assert data["warnings"] == [] and data["annotated_share"] > 0.5


@pytest.mark.slow
@pytest.mark.command
def test_cluster_partitions_merge_their_counts(
    tmp_path: Path, igh_trb: tuple[list[str], Path]
) -> None:
    sets, fasta = igh_trb
    here, there = tmp_path / "here.json", tmp_path / "there.json"
    done = velm(
        "annotate",
        fasta,
        "--germline",
        *sets,
        "-o",
        tmp_path / "o.tsv",
        "--summary-json",
        here,
        "-q",
    )
    assert done.returncode == 1, done.stderr
    done = velm(
        "annotate",
        fasta,
        "--germline",
        *sets,
        "-o",
        tmp_path / "parts",
        "--cluster",
        "local:2",
        "--blocksize",
        "4KiB",
        "--summary-json",
        there,
        "-q",
    )
    assert done.returncode == 1, done.stderr
    assert counts(json.loads(there.read_text())) == counts(json.loads(here.read_text()))


def _no_motif(path: Path) -> None:
    """J alleles whose W/F-G-X-G codons are gone."""
    text = path.read_text()
    body = re.sub(r"(?m)^(?!>).*$", lambda m: re.sub("TGG|TT[CT]", "TCA", m.group()), text)
    path.write_text(body)


@pytest.mark.command
@pytest.mark.parametrize(
    "case", ["TRA reads, IG set", "random reads", "V-only set", "J without motif"]
)
def test_runs_that_annotate_nothing_say_so(tmp_path: Path, case: str) -> None:
    rng = random.Random(3)
    sets = write_germline(tmp_path / "g", "human", ("IGH",))
    loci = ("TRA",) if case.startswith("TRA") else ("IGH",)
    sim = Simulator(alleles("human", loci))
    seqs = [sim.read(rng, f"r{i}").sequence for i in range(30)]
    if case == "random reads":
        seqs = ["".join(rng.choice("ACGT") for _ in range(400)) for _ in range(30)]
    germline = [sets["V"], sets["D"], sets["J"]]
    if case == "V-only set":
        germline = [sets["V"]]
    elif case == "J without motif":
        _no_motif(sets["J"])
    fasta = tmp_path / "reads.fasta"
    fasta.write_text("".join(f">r{i}\n{s}\n" for i, s in enumerate(seqs)))
    common = ["annotate", fasta, "--germline", *germline, "-o", tmp_path / "out.tsv"]
    done = velm(*common)
    assert done.returncode == 0, done.stderr  # every read written
    assert "WARNING" in done.stderr, done.stderr
    summary = tmp_path / "s.json"
    done = velm(*common, "--min-annotated", "0.5", "--summary-json", summary)
    assert done.returncode == 7, done.stderr
    data = json.loads(summary.read_text())
    assert data["warnings"] and data["annotated_share"] < 0.5 and data["rows"] == 30
    assert (tmp_path / "out.tsv").exists()  # the run completed: its outputs are kept


@pytest.mark.command
def test_a_run_that_annotates_enough_passes_the_bar(
    tmp_path: Path, igh_trb: tuple[list[str], Path]
) -> None:
    sets, fasta = igh_trb
    done = velm(
        "annotate",
        fasta,
        "--germline",
        *sets,
        "-o",
        tmp_path / "o.tsv",
        "--min-annotated",
        "0.6",
        "-q",
    )
    assert done.returncode == 1, done.stderr  # the bad record's status, not 7
    assert "WARNING" not in done.stderr


# --- single cell: chains per cell as scirpy tells them ---------------------------------------


def scirpy_chain_qc(path: Path) -> dict[str, dict[str, int]]:
    import scirpy

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        adata = scirpy.io.read_airr(str(path))
        scirpy.pp.index_chains(adata)
        scirpy.tl.chain_qc(adata)
    obs = adata.obs
    return {
        key: {str(k): int(n) for k, n in obs[key].value_counts().items() if n}
        for key in ("receptor_type", "receptor_subtype", "chain_pairing")
    }


def cell_counts(data: dict[str, Any]) -> dict[str, dict[str, int]]:
    cells = data["cells"]
    return {k: cells[k] for k in ("receptor_type", "receptor_subtype", "chain_pairing")}


@pytest.fixture(scope="module")
def single_cell(
    tmp_path_factory: pytest.TempPathFactory, igh_trb: tuple[list[str], Path]
) -> tuple[list[str], Path]:
    """Reads aligned, then given cells: pairs, orphans, extra chains, multichain and mixed
    (IGH with TRB) cells; the QUERIES table carries cell_id through annotate."""
    sets, _ = igh_trb
    directory = tmp_path_factory.mktemp("cells")
    g = write_germline(directory, "human", ("IGH", "IGK", "TRB"))
    sets = [str(p) for p in g.values()]
    sim = Simulator(alleles("human", ("IGH", "IGK", "TRB")))
    rng = random.Random(11)
    by_locus: dict[str, list[str]] = {}
    while min((len(v) for v in by_locus.values()), default=0) < 60 or len(by_locus) < 3:
        r = sim.read(rng, f"r{sum(map(len, by_locus.values()))}", mutation_rate=0.03)
        by_locus.setdefault(r.locus, []).append(r.sequence)
    shapes = [("IGH", "IGK")] * 8 + [
        ("IGH",),
        ("IGK",),
        ("IGH", "IGK", "IGK"),
        ("TRB",),
        ("IGH", "TRB"),
        ("IGK", "IGK", "IGK"),
        ("IGH", "IGH", "IGK", "IGK"),
    ] * 2
    fasta, cells = directory / "reads.fasta", list[str]()
    with open(fasta, "w") as f:
        for n, shape in enumerate(shapes):
            for locus in shape:
                f.write(f">s{len(cells)}\n{by_locus[locus].pop()}\n")
                cells.append(f"cell{n}")
    queries = directory / "queries.tsv"
    assert velm("align", fasta, "--germline", *sets, "-o", queries, "-q").returncode == 0
    lines = queries.read_text().splitlines()
    with_cells = directory / "with_cells.tsv"
    with_cells.write_text(
        "\n".join(
            [lines[0] + "\tcell_id"] + [f"{x}\t{c}" for x, c in zip(lines[1:], cells, strict=True)]
        )
        + "\n"
    )
    return sets, with_cells


@pytest.mark.command
def test_chains_per_cell_as_scirpy_tells_them(tmp_path: Path, single_cell: Any) -> None:
    sets, queries = single_cell
    out, summary = tmp_path / "out.tsv", tmp_path / "s.json"
    done = velm(
        "annotate",
        queries,
        "--germline",
        *sets,
        "-o",
        out,
        "--summary-json",
        summary,
        "--jobs",
        2,
        "--chunk-rows",
        9,
    )
    assert done.returncode == 0, done.stderr
    data = json.loads(summary.read_text())
    assert data["cells"]["cells"] == 22  # the shapes of the fixture
    assert cell_counts(data) == scirpy_chain_qc(out)
    # some simulated chains are not productive: the categories vary, a few are always there
    assert "single pair" in data["cells"]["chain_pairing"]
    assert len(data["cells"]["chain_pairing"]) >= 4


# --- the report of other tools' files --------------------------------------------------------


@pytest.mark.command
@pytest.mark.parametrize(
    ("name", "loci"),
    [
        ("cellranger-mouse-bcr-cells.tsv", {"IGH": 18, "IGK": 17, "IGL": 8}),  # no locus column
        ("rearrangement-example.tsv", {"unassigned": 0, "IGH": 4}),  # quoted fields
        ("good-rearrangement.tsv", {"IGH": 3}),
        ("scirpy-tra.tsv", {"TRA": 1}),
    ],
)
def test_report_of_other_tools_files(tmp_path: Path, name: str, loci: dict[str, int]) -> None:
    summary = tmp_path / "s.json"
    done = velm("report", DATA / name, "-o", tmp_path / "p.html", "--summary-json", summary)
    assert done.returncode == 0, done.stderr
    data = json.loads(summary.read_text())
    assert {k: s["reads"] for k, s in data["loci"].items() if s["reads"]} == {
        k: n for k, n in loci.items() if n
    }
    with open(DATA / name, newline="") as fh:
        rows = list(csv.DictReader(fh, delimiter="\t"))
    assert data["rows"] == len(rows)
    assert data["totals"]["with_v"] == sum(1 for r in rows if r["v_call"])
    if "cell_id" in rows[0]:
        assert cell_counts(data) == scirpy_chain_qc(DATA / name)


@pytest.mark.command
@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["report", "missing.tsv", "-o", "p.html"], 3, "missing.tsv"),
        (["report", "known.tsv"], 2, "-o"),
        (["report", "known.tsv", "-o", "known.tsv"], 2, "an input of the run"),
        (["annotate", "--example", "-o", "o.tsv", "--min-annotated", "2"], 2, "fraction"),
        (["annotate", "--example", "-o", "o.tsv", "--report-html", "s3://b/p.html"], 2, "URL"),
    ],
)
def test_report_refusals(tmp_path: Path, args: list[str], status: int, message: str) -> None:
    known_table(tmp_path / "known.tsv")
    done = velm(*args, cwd=tmp_path)
    assert done.returncode == status, done.stderr
    assert message in done.stderr


# --- the page --------------------------------------------------------------------------------

BAR = (0x3A, 0x6E, 0xA5)  # the charts' bar colour


def embedded_pngs(page: str) -> list[Any]:
    from PIL import Image

    images = re.findall(r'src="data:image/png;base64,([^"]+)"', page)
    return [Image.open(io.BytesIO(base64.b64decode(b))).convert("RGB") for b in images]


def bar_pixels(image: Any) -> int:
    import numpy as np

    pixels = np.asarray(image, dtype=np.int16)
    return int((np.abs(pixels - np.array(BAR, dtype=np.int16)) < 8).all(axis=-1).sum())


def screenshot(page: Path, png: Path) -> Any:
    from PIL import Image

    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("no headless Chromium here: apt-get install chromium")
    done = subprocess.run(
        [
            browser,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--hide-scrollbars",
            "--window-size=1200,2600",
            f"--screenshot={png}",
            page.as_uri(),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0 and png.exists(), done.stderr
    return Image.open(png).convert("RGB")


@pytest.mark.command
def test_the_page_shows_its_charts(
    tmp_path: Path, igh_trb: tuple[list[str], Path], single_cell: Any
) -> None:
    sets, fasta = igh_trb
    page = tmp_path / "run.html"
    done = velm(
        "annotate",
        fasta,
        "--germline",
        *sets,
        "-o",
        tmp_path / "o.tsv",
        "--report-html",
        page,
        "-q",
    )
    assert done.returncode == 1, done.stderr
    text = page.read_text()
    assert "<script" not in text and "http" not in text.replace("http-equiv", "")
    images = embedded_pngs(text)
    assert len(images) == 10  # IGH and TRB: funnel, V, J, junction length, V mutation
    for image in images:
        assert image.width >= 400 and bar_pixels(image) > 500
    shot = screenshot(page, tmp_path / "shot.png")
    assert bar_pixels(shot) > 10 * 500  # the charts drawn, not broken images
    # single cell: the cells' chart too
    sets, queries = single_cell
    done = velm(
        "annotate",
        queries,
        "--germline",
        *sets,
        "-o",
        tmp_path / "c.tsv",
        "--report-html",
        page,
        "-q",
    )
    assert done.returncode == 0, done.stderr
    text = page.read_text()
    assert "chain pairing" in text and len(embedded_pngs(text)) == 3 * 5 + 1


@pytest.mark.command
def test_report_of_the_commands_parquet_counts_as_its_run(
    tmp_path: Path, igh_trb: tuple[list[str], Path]
) -> None:
    sets, fasta = igh_trb
    out, run, page = tmp_path / "o.parquet", tmp_path / "run.json", tmp_path / "page.json"
    done = velm("annotate", fasta, "--germline", *sets, "-o", out, "--summary-json", run, "-q")
    assert done.returncode == 1, done.stderr
    done = velm("report", out, "-o", tmp_path / "p.html", "--summary-json", page)
    assert done.returncode == 0, done.stderr
    ran, read = json.loads(run.read_text()), json.loads(page.read_text())
    assert read["loci"] == ran["loci"] and read["rows"] == ran["rows"] == 120
    broken = tmp_path / "broken.parquet"
    broken.write_bytes(out.read_bytes()[:100])
    done = velm("report", broken, "-o", tmp_path / "p.html")
    assert done.returncode == 3 and "Parquet" in done.stderr, done.stderr


@pytest.mark.command
def test_a_page_that_cannot_be_written_keeps_no_output(tmp_path: Path) -> None:
    out = tmp_path / "o.tsv"
    done = velm("annotate", "--example", "-o", out, "--report-html", tmp_path / "no" / "p.html")
    assert done.returncode == 4, done.stderr
    assert not out.exists() and "no output was kept" in done.stderr


@pytest.mark.command
def test_several_inputs_count_as_one_run(tmp_path: Path, igh_trb: tuple[list[str], Path]) -> None:
    sets, fasta = igh_trb
    second = tmp_path / "second.fasta"
    second.write_text(fasta.read_text())
    summary = tmp_path / "s.json"
    done = velm(
        "annotate",
        fasta,
        second,
        "--germline",
        *sets,
        "-o",
        tmp_path / "o.tsv",
        "--summary-json",
        summary,
        "--jobs",
        2,
        "-q",
    )
    assert done.returncode == 1, done.stderr
    data = json.loads(summary.read_text())
    assert (data["rows"], data["rejected"]) == (240, 2)
    assert data["rejected_reasons"] == {"not a nucleotide sequence": 2}
