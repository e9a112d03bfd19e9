"""The columns `velm-markup clones --columns` derives from a finished row: a worked example
of each, Change-O's D mask held to CreateGermlines.py's, and the output as AIRR."""

from __future__ import annotations

import csv
import gzip
import subprocess
import sys
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from testkit import germline_sets
from velm_markup.columns import DERIVE_COLUMNS
from velm_markup.derive.columns import derive

DATA = Path(__file__).parent / "data" / "clones"

# V 9 columns, np1 2, D 6, np2 1, J 9; the read has 2 bases before the V.
SEQ_ROW = "TGTGCGAGA" + "GG" + "TACAGC" + "C" + "TACTGGGGC"
GERM_ROW = "TGTGCAAGA" + "NN" + "TACAGC" + "N" + "TACTGGGGC"
ROW = {
    "sequence": "AA" + SEQ_ROW,
    "rev_comp": "F",
    "sequence_alignment": SEQ_ROW,
    "germline_alignment": GERM_ROW,
    "v_sequence_start": "3",
    "v_sequence_end": "11",
    "v_germline_start": "1",
    "v_germline_end": "9",
    "d_sequence_start": "14",
    "d_sequence_end": "19",
    "d_germline_start": "1",
    "d_germline_end": "6",
    "j_sequence_start": "21",
    "j_sequence_end": "29",
    "j_germline_start": "1",
    "j_germline_end": "9",
    "np1_length": "2",
    "np2_length": "1",
    "junction": "TGTGCGAGAGGTACAGCCTACTGG",
    "junction_aa": "CARGTAYW",
    "cdr3_start": "6",
    "cdr3_end": "23",
}
EXPECTED = {
    # TGT GCG AGA GGT ACA GCC TAC TGG GGC; the germline's NNT and GCN are X.
    "sequence_alignment_aa": "CARGTAYWG",
    "germline_alignment_aa": "CARXTXYWG",
    "germline_alignment_d_mask": "TGTGCAAGA" + "N" * 9 + "TACTGGGGC",
    "v_sequence_alignment": "TGTGCGAGA",
    "v_sequence_alignment_aa": "CAR",
    "v_germline_alignment": "TGTGCAAGA",
    "v_germline_alignment_aa": "CAR",
    # The D starts at column 11, the alignment's frame at 0: its codon is ACA (T).
    "d_sequence_alignment": "TACAGC",
    "d_sequence_alignment_aa": "T",
    "d_germline_alignment": "TACAGC",
    "d_germline_alignment_aa": "T",
    "j_sequence_alignment": "TACTGGGGC",
    "j_sequence_alignment_aa": "YWG",
    "j_germline_alignment": "TACTGGGGC",
    "j_germline_alignment_aa": "YWG",
    "junction_aa_length": "8",
    "v_frameshift": "F",
    # CDR3 positions 6-23: V to 11, np1 12-13, D 14-19, np2 20, J from 21.
    "cdr3_v": "GCGAGA",
    "cdr3_np1": "GG",
    "cdr3_d": "TACAGC",
    "cdr3_np2": "C",
    "cdr3_j": "TAC",
    # GCG against GCA: silent, in FWR1; the masked codons are left out.
    "v_mutation_count": "1",
    "v_replacement_count": "0",
    "v_silent_count": "1",
    "fwr1_silent_count": "1",
    "v_aa_substitution_count": "0",
}


def test_worked_example() -> None:
    zero = {n: "0" for n in DERIVE_COLUMNS if n.endswith("_count")}
    assert derive(ROW) == {**zero, **EXPECTED}


@pytest.mark.parametrize(
    "change, expected",
    [
        # A one-base insertion in the V's read row shifts its frame.
        (
            dict(
                sequence_alignment="TGTGCGAAGA" + SEQ_ROW[9:],
                germline_alignment="TGTGC-AAGA" + GERM_ROW[9:],
            ),
            {"v_frameshift": "T"},
        ),
        # The reverse strand: the CDR3's parts are read from the reverse complement.
        (dict(rev_comp="T", sequence="GCCCCAGTAGGCTGTACCTCTCGCACATT"), {"cdr3_v": "GCGAGA"}),
        # No alignment rows: nothing from them; the CDR3's parts still come from positions.
        (
            dict(sequence_alignment="", germline_alignment=""),
            {"v_sequence_alignment": "", "cdr3_d": "TACAGC"},
        ),
    ],
)
def test_variants(change: dict[str, str], expected: dict[str, str]) -> None:
    got = derive({**ROW, **change})
    assert {k: got[k] for k in expected} == expected


@pytest.mark.command
def test_d_mask_is_create_germlines(tmp_path: Path) -> None:
    refs = germline_sets.write_germline(tmp_path / "ref", "human", ("IGH",))
    out = tmp_path / "germlines.tsv"
    subprocess.run(
        [
            "CreateGermlines.py",
            "-d",
            str(DATA / "rearrangement-example.tsv"),
            "-r",
            *map(str, refs.values()),
            "-g",
            "dmask",
            "full",
            "-o",
            str(out),
        ],
        check=True,
        capture_output=True,
    )
    with open(out, newline="") as fh:
        rows = list(csv.DictReader(fh, delimiter="\t"))
    assert len(rows) > 90
    for row in rows:  # its full germline stands in germline_alignment, as it writes it
        assert derive(row)["germline_alignment_d_mask"] == row["germline_alignment_d_mask"]


@pytest.mark.command
def test_the_command_writes_them_as_airr(tmp_path: Path) -> None:
    from airr import validate_rearrangement

    out = tmp_path / "out.tsv"
    _velm(
        "clones",
        str(DATA / "rearrangement-example.tsv"),
        "-o",
        str(out),
        "--threshold",
        "0.1",
        "--columns",
    )
    assert validate_rearrangement(str(out))
    with open(out, newline="") as fh:
        rows = list(csv.DictReader(fh, delimiter="\t"))
    assert set(DERIVE_COLUMNS) <= set(rows[0])
    assert sum(int(r["v_mutation_count"]) for r in rows) > 100
    assert all(r["v_sequence_alignment_aa"] for r in rows)
    parquet = tmp_path / "out.parquet"
    _velm("clones", str(out), "-o", str(parquet), "--threshold", "0.1", "--columns")
    table = pq.read_table(parquet)  # the columns the TSV already had, typed as the table says
    assert table.schema.field("v_frameshift").type == pa.bool_()
    assert table.schema.field("v_mutation_count").type == pa.int64()
    assert table.column("v_mutation_count").to_pylist() == [
        int(r["v_mutation_count"]) for r in rows
    ]


def _velm(*args: str) -> None:
    run = subprocess.run(
        [sys.executable, "-m", "velm_markup", *args, "-q"], capture_output=True, text=True
    )
    assert run.returncode == 0, run.stderr


def _tsv_rows(path: Path) -> list[dict[str, str]]:
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt", newline="") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


def _as_text(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "T" if value else "F"
    return str(value)


@pytest.fixture(scope="module", params=["--example", "--example-queries"])
def annotated(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Any:
    """An example's plain annotate output, and the same rows through clones --columns: the
    values annotate --columns must write, reached by another path."""
    where = tmp_path_factory.mktemp("annotated")
    plain, cloned = where / "plain.tsv", where / "cloned.tsv"
    _velm("annotate", request.param, "-o", str(plain))
    _velm("clones", str(plain), "-o", str(cloned), "--threshold", "0", "--columns")
    return request.param, _tsv_rows(plain), _tsv_rows(cloned)


@pytest.mark.command
@pytest.mark.parametrize(
    ("name", "jobs"),
    [("out.tsv", "1"), ("out.tsv.gz", "1"), ("out.parquet", "1"), ("out.tsv", "2")],
)
def test_annotate_writes_them(annotated: Any, tmp_path: Path, name: str, jobs: str) -> None:
    from airr import validate_rearrangement

    example, plain, cloned = annotated
    out = tmp_path / name
    _velm("annotate", example, "--columns", "-o", str(out), "--jobs", jobs, "--chunk-rows", "5")
    if out.suffix == ".parquet":
        table = pq.read_table(out)
        assert table.schema.field("v_frameshift").type == pa.bool_()
        assert table.schema.field("v_mutation_count").type == pa.int64()
        rows = [{k: _as_text(v) for k, v in r.items()} for r in table.to_pylist()]
    else:
        rows = _tsv_rows(out)
        data = out.read_bytes()
        text = tmp_path / "out-plain.tsv"  # the airr library reads plain TSV
        text.write_bytes(gzip.decompress(data) if out.suffix == ".gz" else data)
        assert validate_rearrangement(str(text))
        assert [{k: r[k] for k in plain[0]} for r in rows] == plain  # its own cells as without
    derived = [{c: r[c] for c in DERIVE_COLUMNS} for r in rows]
    assert derived == [{c: r[c] for c in DERIVE_COLUMNS} for r in cloned]
    assert sum(bool(r["v_mutation_count"]) for r in rows) > len(rows) // 2


@pytest.mark.command
def test_annotate_writes_them_for_inputs_of_different_columns(tmp_path: Path) -> None:
    from velm_markup.annotate import shipped

    lines = Path(shipped("queries.tsv")).read_text().splitlines()
    first, second = tmp_path / "a.tsv", tmp_path / "b.tsv"
    first.write_text("\n".join(lines) + "\n")
    second.write_text(
        "".join(f"{line}\t{'cell_id' if not i else 'c1'}\n" for i, line in enumerate(lines))
    )
    plain, cloned, out = tmp_path / "plain.tsv", tmp_path / "cloned.tsv", tmp_path / "out.tsv"
    _velm("annotate", str(first), str(second), "--example", "-o", str(plain))
    _velm("clones", str(plain), "-o", str(cloned), "--threshold", "0", "--columns")
    _velm("annotate", str(first), str(second), "--example", "--columns", "-o", str(out))
    rows, expected = _tsv_rows(out), _tsv_rows(cloned)
    assert list(rows[0])[-1] == "input_file"  # the derived columns before it
    kept = [*DERIVE_COLUMNS, "cell_id", "input_file"]
    assert [{c: r[c] for c in kept} for r in rows] == [{c: r[c] for c in kept} for r in expected]
    assert {r["cell_id"] for r in rows} == {"", "c1"}
