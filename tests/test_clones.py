"""velm-markup clones: the partition of Change-O's DefineClones.py (run as a subprocess) on
real files and simulated families, worked examples of the grouping rules, single cells,
--threshold auto, the files it reads and writes, and its refusals."""

from __future__ import annotations

import csv
import gzip
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from testkit import germline_sets, simulate
from testkit.clones import adjusted_rand_index, agreement, define_clones, read_clones

DATA = Path(__file__).parent / "data" / "clones"
AIRR = Path(__file__).parent / "data" / "airr"
COLUMNS = ("sequence_id", "v_call", "j_call", "junction")


def velm(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "velm_markup", "clones", *map(str, args)],
        capture_output=True,
        text=True,
    )


def clones_of(path: Path, threshold: object, *extra: object) -> dict[str, str]:
    out = path.with_name(path.name.split(".")[0] + ".ours.tsv")
    run = velm(path, "-o", out, "--threshold", threshold, "-q", *extra)
    assert run.returncode == 0, run.stderr
    return read_clones(out)


def write(path: Path, rows: list[dict[str, str]], columns: tuple[str, ...] = COLUMNS) -> Path:
    simulate.write_rows(rows, path, columns)
    return path


def partition(clones: dict[str, str]) -> list[set[str]]:
    by: dict[str, set[str]] = {}
    for seq, clone in clones.items():
        by.setdefault(clone, set()).add(seq)
    return sorted(by.values(), key=lambda s: sorted(s))


def test_adjusted_rand_index_worked_example() -> None:
    # n_ij sums to C(2,2) = 1; rows 2, columns 1, pairs C(4,2) = 6: (1 - 1/3) / (3/2 - 1/3).
    assert adjusted_rand_index([0, 0, 1, 1], [0, 0, 1, 2]) == pytest.approx(4 / 7)
    assert adjusted_rand_index([0, 0, 1, 2], ["a", "a", "b", "c"]) == 1.0


@pytest.fixture(scope="module")
def lineages(tmp_path_factory: pytest.TempPathFactory) -> Path:
    sim = simulate.Simulator(germline_sets.alleles("human", ("IGH", "IGK")))
    rows = simulate.lineage_rows(sim, 400, seed=7, mean_size=5.0, mutation_rate=0.04)
    path = tmp_path_factory.mktemp("lineages") / "lineages.tsv"
    return write(path, rows, simulate.LINEAGE_COLUMNS)


@pytest.mark.command
@pytest.mark.parametrize("threshold", [0.0, 0.12, 0.3])
@pytest.mark.parametrize(
    "name, extra",
    [
        ("rearrangement-example.tsv", ()),
        ("cellranger-mouse-bcr-airr_rearrangement.tsv.gz", ("--no-cells",)),
        ("lineages", ()),
    ],
)
def test_same_partition_as_define_clones(
    name: str, extra: tuple[str, ...], threshold: float, lineages: Path, tmp_path: Path
) -> None:
    source = lineages if name == "lineages" else DATA / name
    if source.suffix == ".gz":  # DefineClones reads gzip too, but writes its output gzipped
        plain = tmp_path / source.stem
        plain.write_bytes(gzip.decompress(source.read_bytes()))
        source = plain
    theirs = define_clones(source, tmp_path, threshold)
    local = tmp_path / source.name
    if local != source:
        local.write_bytes(source.read_bytes())
    ours = clones_of(local, threshold, *extra)
    assert len(theirs) > 50
    assert agreement(ours, theirs) == 1.0


@pytest.mark.command
# --mode allele --act set is left out: DefineClones widens a group's J alleles with every row
# whose J call overlaps them, whatever its V, so its groups depend on the rows' order; ours
# are the documented ones (see docs/clones.md), which differ on a few simulated rows.
@pytest.mark.parametrize("options", [("--mode", "allele", "--act", "first"), ("--act", "first")])
def test_options_as_define_clones_reads_them(
    options: tuple[str, ...], lineages: Path, tmp_path: Path
) -> None:
    theirs = define_clones(lineages, tmp_path, 0.12, *options)
    local = tmp_path / "lineages.tsv"
    local.write_bytes(lineages.read_bytes())
    assert agreement(clones_of(local, 0.12, *options), theirs) == 1.0


def _row(i: int, v: str, junction: str, j: str = "IGHJ4*02") -> dict[str, str]:
    return {"sequence_id": f"r{i}", "v_call": v, "j_call": j, "junction": junction}


A = "TGTGCGAGAGATTACTGG"  # 18 bases
B = "TGTGCGAGAGATTACAGG"  # A with one change
C = "TGTGCGAGAGATTTCAGG"  # B with one more (two from A)


@pytest.mark.command
@pytest.mark.parametrize(
    "rows, threshold, expected",
    [
        # Single linkage: A-B and B-C are 1/18 apart, A-C 2/18; at 1/18 all three join.
        ([A, B, C], 1 / 18, [{"r0", "r1", "r2"}]),
        ([A, C], 1 / 18, [{"r0"}, {"r1"}]),
        # A distance equal to the threshold joins (2/18 written as its decimal).
        ([A, C], 2 / 18, [{"r0", "r1"}]),
        ([A, A], 0.0, [{"r0", "r1"}]),
        # Lower case is read as upper case; another length is another group.
        ([A, A.lower(), A + "TGG"], 0.0, [{"r0", "r1"}, {"r2"}]),
    ],
)
def test_single_linkage_worked_examples(
    rows: list[str], threshold: float, expected: list[set[str]], tmp_path: Path
) -> None:
    path = write(tmp_path / "in.tsv", [_row(i, "IGHV3-23*01", j) for i, j in enumerate(rows)])
    assert partition(clones_of(path, repr(threshold))) == expected


@pytest.mark.command
@pytest.mark.parametrize(
    "act, expected",
    [
        # set: r1 names both genes, so it links r0 (V3-23) and r2 (V3-23D) into one group.
        ("set", [{"r0", "r1", "r2"}, {"r3"}]),
        # first: only the first name counts; r1 groups with r0.
        ("first", [{"r0", "r1"}, {"r2"}, {"r3"}]),
    ],
)
def test_ambiguous_calls(act: str, expected: list[set[str]], tmp_path: Path) -> None:
    rows = [
        _row(0, "IGHV3-23*01", A),
        _row(1, "IGHV3-23*01,IGHV3-23D*01", A),
        _row(2, "IGHV3-23D*01", A),
        _row(3, "IGHV3-23*01", A, j="IGHJ6*02"),  # another J gene: another group
    ]
    path = write(tmp_path / "in.tsv", rows)
    assert partition(clones_of(path, 0.0, "--act", act)) == expected


@pytest.mark.command
def test_rows_without_a_clone_are_kept_and_counted(tmp_path: Path) -> None:
    rows = [
        _row(0, "IGHV3-23*01", A),
        _row(1, "", A),
        _row(2, "IGHV3-23*01", ""),
        _row(3, "IGHV3-23*01", A[:-1] + "N"),
        _row(4, "IGHV3-23*01", A, j="junk"),
    ]
    path = write(tmp_path / "in.tsv", rows)
    summary = tmp_path / "summary.json"
    run = velm(path, "-o", tmp_path / "out.tsv", "--threshold", 0.1, "--summary-json", summary)
    assert run.returncode == 0, run.stderr
    with open(tmp_path / "out.tsv") as fh:
        out = list(csv.DictReader(fh, delimiter="\t"))
    assert [r["sequence_id"] for r in out] == [f"r{i}" for i in range(5)]
    assert [bool(r["clone_id"]) for r in out] == [True, False, False, False, False]
    assert json.loads(summary.read_text())["excluded"] == {
        "no V gene in v_call": 1,
        "no J gene in j_call": 1,
        "no junction": 1,
        "junction not ACGT": 1,
    }
    assert "4 without a clone" not in run.stderr and "1 without a clone: no junction" in run.stderr


def test_buckets_and_ranges_give_the_partition_of_one_bucket(
    lineages: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from velm_markup.cli import main
    from velm_markup.clones import groups

    assert (
        main(
            ["clones", str(lineages), "-o", str(tmp_path / "one.tsv"), "--threshold", "0.12", "-q"]
        )
        == 0
    )
    monkeypatch.setattr(groups, "BUCKET_ROWS", 97)
    monkeypatch.setattr(groups, "RANGE_ROWS", 50)
    assert (
        main(
            ["clones", str(lineages), "-o", str(tmp_path / "many.tsv"), "--threshold", "0.12", "-q"]
        )
        == 0
    )
    one, many = read_clones(tmp_path / "one.tsv"), read_clones(tmp_path / "many.tsv")
    assert agreement(one, many) == 1.0


@pytest.mark.parametrize("threshold", ["0.12", "auto"])
def test_tiles_give_the_output_of_one_tile(
    threshold: str, lineages: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from velm_markup.cli import main
    from velm_markup.clones import linkage

    args = ["clones", str(lineages), "--threshold", threshold, "-q", "-o"]
    assert main([*args, str(tmp_path / "one.tsv")]) == 0
    # Tiles of 3 x 3 junctions: every group of four or more crosses tiles, off the diagonal
    # and on it, with a last tile cut short.
    monkeypatch.setattr(linkage, "BLOCK_BYTES", 4 * 9)
    assert main([*args, str(tmp_path / "tiles.tsv")]) == 0
    assert (tmp_path / "tiles.tsv").read_bytes() == (tmp_path / "one.tsv").read_bytes()


@pytest.mark.command
def test_rows_come_back_byte_for_byte_with_their_clone(tmp_path: Path) -> None:
    # Quoted fields, and a clone_id column of the file's own that is replaced in place.
    source = DATA / "rearrangement-example.tsv"
    assert velm(source, "-o", tmp_path / "out.tsv.gz", "--threshold", 0.1).returncode == 0
    lines = gzip.decompress((tmp_path / "out.tsv.gz").read_bytes()).splitlines()
    original = source.read_bytes().splitlines()
    assert lines[0] == original[0] + b"\tclone_id"
    assert [ln.rsplit(b"\t", 1)[0] for ln in lines[1:]] == original[1:]
    assert all(ln.rsplit(b"\t", 1)[1].isdigit() for ln in lines[1:])
    cells = DATA / "cellranger-mouse-bcr-airr_rearrangement.tsv.gz"
    assert velm(cells, "-o", tmp_path / "cells.tsv", "--threshold", 0.1).returncode == 0
    header, *rows = [ln.split(b"\t") for ln in (tmp_path / "cells.tsv").read_bytes().splitlines()]
    before = [ln.split(b"\t") for ln in gzip.decompress(cells.read_bytes()).splitlines()]
    at = header.index(b"clone_id")
    assert header == before[0]
    assert [r[:at] + r[at + 1 :] for r in rows] == [r[:at] + r[at + 1 :] for r in before[1:]]
    assert {r[at] for r in rows}.isdisjoint({r[at] for r in before[1:]})  # clonotypeN replaced


@pytest.mark.command
def test_parquet_in_and_out_keeps_types(tmp_path: Path) -> None:
    tsv = DATA / "rearrangement-example.tsv"
    assert velm(tsv, "-o", tmp_path / "a.parquet", "--threshold", 0.1).returncode == 0
    table = pq.read_table(tmp_path / "a.parquet")
    assert table.schema.field("productive").type == pa.bool_()
    assert table.schema.field("v_sequence_start").type == pa.int64()
    assert table.num_rows == 101
    assert (
        velm(tmp_path / "a.parquet", "-o", tmp_path / "b.tsv", "--threshold", 0.1).returncode == 0
    )
    assert (
        velm(tmp_path / "a.parquet", "-o", tmp_path / "c.parquet", "--threshold", 0.1).returncode
        == 0
    )
    from_tsv = read_clones(tmp_path / "b.tsv")
    assert partition(from_tsv) == partition(clones_of(tsv, 0.1))
    with open(tmp_path / "b.tsv") as fh:
        first = next(csv.DictReader(fh, delimiter="\t"))
    assert first["productive"] in ("T", "F") and first["d_germline_start"].isdigit()
    again = pq.read_table(tmp_path / "c.parquet")
    assert again.schema == table.schema and again.column("clone_id") == table.column("clone_id")


@pytest.mark.command
@pytest.mark.parametrize(
    "args, status, message",
    [
        (("--threshold", "0.1"), 3, "missing column(s) junction"),
        (("--threshold", "1.5"), 2, "0 to 1"),
        (("--threshold", "x"), 2, "not a number or 'auto'"),
        (("--threshold", "auto"), 4, "has no valley"),
        (("--threshold", "0.1", "-o", "out.txt"), 2, "must end in"),
    ],
)
def test_refusals(args: tuple[str, ...], status: int, message: str, tmp_path: Path) -> None:
    columns = ("sequence_id", "v_call", "j_call")
    bad = write(tmp_path / "bad.tsv", [_row(0, "IGHV1-2*02", A)], columns)
    good = write(tmp_path / "good.tsv", [_row(i, "IGHV1-2*02", A) for i in range(3)])
    source = bad if message.startswith("missing") else good
    if "-o" not in args:
        args = (*args, "-o", str(tmp_path / "out.tsv"))
    run = velm(source, *args)
    assert run.returncode == status and message in run.stderr
    assert not (tmp_path / "out.tsv").exists()


@pytest.mark.command
@pytest.mark.parametrize(
    "body, message",
    [
        (b"r1\tIGHV1-2*02\tIGHJ4*02\tTGTTGG\nr2\tIGHV1-2*02\tIGHJ4*02\n", "Expected 4 columns"),
        (b"r1\tIGHV1-2*02\tIGHJ4*02\tTGT\xff\xfeTGG\n", "invalid UTF8"),
    ],
)
def test_a_bad_row_stops_the_run_and_leaves_nothing(
    body: bytes, message: str, tmp_path: Path
) -> None:
    source = tmp_path / "in.tsv"
    source.write_bytes(b"sequence_id\tv_call\tj_call\tjunction\n" + body)
    run = velm(source, "-o", tmp_path / "out.tsv", "--threshold", 0.1)
    assert run.returncode == 3 and message in run.stderr
    assert list(tmp_path.iterdir()) == [source]


@pytest.mark.command
@pytest.mark.parametrize("name", ["out.tsv", "out.parquet"])
def test_a_header_alone_gives_a_header_alone(name: str, tmp_path: Path) -> None:
    source = tmp_path / "in.tsv"
    source.write_bytes(b"sequence_id\tv_call\tj_call\tjunction\n")
    assert velm(source, "-o", tmp_path / name, "--threshold", 0.1, "--columns").returncode == 0
    if name.endswith(".parquet"):
        table = pq.read_table(tmp_path / name)
        assert table.num_rows == 0 and "clone_id" in table.schema.names
        assert table.schema.field("v_mutation_count").type == pa.int64()
    else:
        header = (tmp_path / name).read_text().split("\n")[0].split("\t")
        assert header[:5] == ["sequence_id", "v_call", "j_call", "junction", "clone_id"]


@pytest.mark.command
def test_an_unreadable_input_leaves_nothing(tmp_path: Path) -> None:
    broken = tmp_path / "in.tsv.gz"
    broken.write_bytes(
        gzip.compress(
            b"sequence_id\tv_call\tj_call\tjunction\n" + b"r\tIGHV1-2\tIGHJ4\tTGT\n" * 500
        )[:-30]
    )
    run = velm(broken, "-o", tmp_path / "out.tsv", "--threshold", 0.1)
    assert run.returncode == 3 and "cannot read" in run.stderr
    assert list(tmp_path.iterdir()) == [broken]


def _cell(cell: str, chain: str, v: str, j: str, junction: str, umis: int = 5) -> dict[str, Any]:
    return {
        "sequence_id": f"{cell}_{chain}_{umis}",
        "cell_id": cell,
        "v_call": v,
        "j_call": j,
        "junction": junction,
        "umi_count": str(umis),
    }


H, K = "TGTGCGAGAGGCTACTGG", "TGTCAGCAGTATAATTCCTTT"
CELL_COLUMNS = ("sequence_id", "cell_id", "v_call", "j_call", "junction", "umi_count")


@pytest.mark.command
def test_cells_are_grouped_by_both_chains(tmp_path: Path) -> None:
    heavy = ("IGHV1-2*02", "IGHJ4*02")
    light = ("IGKV1-5*03", "IGKJ1*01")
    rows = [
        _cell("c1", "H", *heavy, H),
        _cell("c1", "K", *light, K),
        _cell("c2", "H", *heavy, H),
        _cell("c2", "K", *light, K),
        # Same heavy chain, another light J gene: another clone.
        _cell("c3", "H", *heavy, H),
        _cell("c3", "K", light[0], "IGKJ2*01", K),
        # A second, weaker light chain does not count; the cell's rows share its clone.
        _cell("c4", "H", *heavy, H),
        _cell("c4", "K", *light, K, umis=9),
        _cell("c4", "K", "IGKV3-20*01", "IGKJ1*01", K, umis=2),
        # A heavy chain alone groups with cells that have no light chain either.
        _cell("c5", "H", *heavy, H),
    ]
    path = write(tmp_path / "cells.tsv", rows, CELL_COLUMNS)
    by_cell: dict[str, set[str]] = {}
    for seq, clone in clones_of(path, 0.1).items():
        by_cell.setdefault(clone, set()).add(seq.split("_")[0])
    assert sorted(map(sorted, by_cell.values())) == [["c1", "c2", "c4"], ["c3"], ["c5"]]
    rows_only = partition(clones_of(path, 0.1, "--no-cells"))
    # Row by row, c3's heavy chain joins the others'.
    assert {"c1_H_5", "c2_H_5", "c3_H_5", "c4_H_5", "c5_H_5"} in rows_only


@pytest.mark.command
def test_auto_threshold_falls_between_the_modes(tmp_path: Path) -> None:
    sim = simulate.Simulator(germline_sets.alleles("human", ("IGH",)))
    rows = simulate.lineage_rows(sim, 1500, seed=3, mean_size=4.0, mutation_rate=0.02)
    path = write(tmp_path / "lin.tsv", rows, simulate.LINEAGE_COLUMNS)
    summary = tmp_path / "s.json"
    run = velm(path, "-o", tmp_path / "out.tsv", "--threshold", "auto", "--summary-json", summary)
    assert run.returncode == 0, run.stderr
    found = json.loads(summary.read_text())
    assert 0.05 < found["threshold"] < 0.5 and found["threshold_auto"]["sequences"] > 1000
    assert "auto: valley of" in run.stderr
    truth = {r["sequence_id"]: r["lineage"] for r in rows}
    ours = read_clones(tmp_path / "out.tsv")
    assert agreement(ours, {k: truth[k] for k in ours}) > 0.95


def _bucket_tasks(address: str) -> int:
    """How many of the clones command's tasks the scheduler ran: the workers did cluster."""
    from distributed import Client

    def count(dask_scheduler: Any) -> int:
        prefix = dask_scheduler.task_prefixes.get("velm-clones")
        return 0 if prefix is None else int(prefix.state_counts.get("forgotten", 0))

    with Client(address, timeout=60) as client:  # type: ignore[no-untyped-call]
        done: int = client.run_on_scheduler(count)
    return done


@pytest.mark.slow
@pytest.mark.command
@pytest.mark.parametrize(
    "threshold, cluster",
    [("0.12", "address"), ("auto", "address"), ("0.12", "local:2")],
    ids=["address", "address-auto", "local"],
)
def test_cluster_run_equals_the_local_run(
    threshold: str, cluster: str, lineages: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    """A scheduler's workers get the buckets' bytes; a local:N cluster's read their files."""
    from test_cluster import dask_processes

    from velm_markup.cli import main
    from velm_markup.clones import groups

    # Small buckets: many of them, more than are in flight at once, numbered in order.
    monkeypatch.setattr(groups, "BUCKET_ROWS", 150)
    # A local:N cluster quietens its workers through the environment, this process's: set
    # here, as it would be, so that it is taken away again after the test.
    monkeypatch.setenv("DASK_LOGGING__DISTRIBUTED", "critical")
    args = ["clones", str(lineages), "--threshold", threshold, "-q"]
    assert main([*args, "-o", str(tmp_path / "local.tsv")]) == 0
    local = (tmp_path / "local.tsv").read_bytes()
    out = tmp_path / "cluster.tsv"
    if cluster.startswith("local:"):
        assert main([*args, "-o", str(out), "--cluster", cluster]) == 0
        assert out.read_bytes() == local
        return
    with dask_processes(tmp_path, 2) as (address, _, _):
        assert main([*args, "-o", str(out), "--cluster", address]) == 0
        tasks = _bucket_tasks(address)
    assert out.read_bytes() == local
    rows = local.count(b"\n") - 1
    # One task a bucket for the clusters, and one more for the nearest distances of auto.
    assert tasks == -(-rows // 150) * (2 if threshold == "auto" else 1)


@pytest.mark.slow
@pytest.mark.command
def test_a_bucket_whose_worker_dies_is_run_again(
    lineages: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from test_cluster import dask_processes

    from velm_markup.cli import main
    from velm_markup.clones import assign, groups

    monkeypatch.setattr(groups, "BUCKET_ROWS", 150)
    args = ["clones", str(lineages), "--threshold", "0.12", "-q"]
    assert main([*args, "-o", str(tmp_path / "local.tsv")]) == 0
    marker = str(tmp_path / "died")
    real = assign.bucket_clones

    # Travels by value (a local function): the first worker to run a bucket dies with it.
    def dies_once(bucket: Any, cut: float) -> Any:
        if not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(1)
        return real(bucket, cut)

    monkeypatch.setattr(assign, "bucket_clones", dies_once)
    with dask_processes(tmp_path, 2) as (address, procs, _):
        assert main([*args, "-o", str(tmp_path / "cluster.tsv"), "--cluster", address]) == 0
        exited = [p.poll() for p in procs[1:]]
    assert os.path.exists(marker) and sorted(exited, key=str) == [1, None]
    assert (tmp_path / "cluster.tsv").read_bytes() == (tmp_path / "local.tsv").read_bytes()
