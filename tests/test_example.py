"""The end-to-end annotation example: its AIRR TSV read back with the airr library.

The shipped queries were built from the scaffold by known edits (substitutions,
an in-frame deletion, insertions, a reverse-complemented read, reads that miss
V, J or C), so several expected values below follow from how the data was made.
"""

from __future__ import annotations

import csv
import re
import subprocess
import sys
from dataclasses import replace
from pathlib import Path

import airr
import pytest
from airr.io import RearrangementReader
from airr.schema import RearrangementSchema

import _markup

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))
import annotate  # noqa: E402

# AIRR CIGAR: optional soft clip, optional germline skip, the alignment body,
# optional soft clip; counts are positive decimals.
CIGAR = re.compile(r"(?:[1-9]\d*S)?(?:[1-9]\d*N)?(?:[1-9]\d*[MIDX=])+(?:[1-9]\d*S)?")
CIGAR_COLUMNS = [c for c in annotate.COLUMNS if c.endswith("_cigar")]
BOOLEAN_COLUMNS = [c for c in annotate.COLUMNS if RearrangementSchema.type(c) == "boolean"]


@pytest.fixture(scope="module")
def tsv(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("example") / "rearrangements.tsv"
    run = subprocess.run([sys.executable, str(EXAMPLES / "annotate.py"), "--output", str(out)],
                         cwd=ROOT, capture_output=True, text=True, check=True)
    assert str(out) in run.stdout
    return out


@pytest.fixture(scope="module")
def raw(tsv) -> dict[str, dict[str, str]]:
    """Rows as written, by sequence_id: plain text, 1-based coordinates."""
    with open(tsv, newline="") as fh:
        return {row["sequence_id"]: row for row in csv.DictReader(fh, delimiter="\t", quoting=csv.QUOTE_NONE)}


def oriented(row: dict[str, str]) -> str:
    return _markup.reverse_complement(row["sequence"]) if row["rev_comp"] == "T" else row["sequence"]


def test_airr_library_validates_the_file(tsv):
    assert airr.validate_rearrangement(str(tsv))
    with open(tsv) as fh:  # airr.read_rearrangement would leave the file open
        rows = list(RearrangementReader(fh, validate=True))
    assert [r["sequence_id"] for r in rows] == [f"demo_q0{i}" for i in range(1, 8)]
    assert set(RearrangementSchema.required) <= set(rows[0])


def test_reader_shifts_starts_and_positions_are_1_based_closed(tsv, raw):
    # airr's reader turns *_start into 0-based half-open by default; base=0 keeps the file's values.
    with open(tsv) as fh:
        shifted = {r["sequence_id"]: r for r in RearrangementReader(fh, validate=True)}
    with open(tsv) as fh:
        as_written = {r["sequence_id"]: r for r in RearrangementReader(fh, base=0, validate=True)}
    checked = 0
    for sid, row in raw.items():
        seq = oriented(row)
        for region in annotate.REGION_NAMES:
            if not row[region]:
                assert row[f"{region}_start"] == row[f"{region}_end"] == ""
                continue
            start, end = as_written[sid][f"{region}_start"], int(row[f"{region}_end"])
            assert seq[start - 1:end] == row[region]
            assert shifted[sid][f"{region}_start"] == start - 1
            checked += 1
        if row["junction"]:
            # The junction is the CDR3 with the codon on either side.
            cdr3_start, cdr3_end = as_written[sid]["cdr3_start"], as_written[sid]["cdr3_end"]
            assert seq[cdr3_start - 4:cdr3_end + 3] == row["junction"]
            checked += 1
    assert checked > 30


def test_booleans_are_only_t_or_f(raw):
    assert BOOLEAN_COLUMNS  # rev_comp, productive, vj_in_frame, stop_codon
    for row in raw.values():
        assert row["rev_comp"] in ("T", "F")
        for col in BOOLEAN_COLUMNS:
            assert row[col] in ("T", "F", ""), (row["sequence_id"], col, row[col])


def test_cigars_follow_the_grammar_and_cover_the_sequence(raw):
    seen = 0
    for row in raw.values():
        for col in CIGAR_COLUMNS:
            cigar = row[col]
            if not cigar:
                continue
            assert CIGAR.fullmatch(cigar), (row["sequence_id"], col, cigar)
            counts = {"S": 0, "M": 0, "I": 0}
            for n, op in re.findall(r"(\d+)([A-Z=])", cigar):
                if op in counts:
                    counts[op] += int(n)
            assert sum(counts.values()) == len(row["sequence"]), (row["sequence_id"], col, cigar)
            seen += 1
    assert seen >= 20  # v, j, c and d CIGARs across the records


def test_every_line_has_one_field_per_column(tsv):
    lines = tsv.read_text().split("\n")
    assert lines[-1] == ""  # every row ends with LF
    assert lines[0].split("\t") == list(annotate.COLUMNS)
    assert all(line.count("\t") == len(annotate.COLUMNS) - 1 for line in lines[:-1])
    assert len(lines) - 2 == 7


def test_misses_are_empty_fields_not_sentinels(raw):
    for row in raw.values():
        for col, value in row.items():
            assert value not in ("-1", "-1.0", "None"), (row["sequence_id"], col)
    no_v, no_j, no_d = raw["demo_q07"], raw["demo_q05"], raw["demo_q01"]
    for col in ("v_call", "v_cigar", "v_identity", "v_sequence_start", "v_mutations", "vj_in_frame"):
        assert no_v[col] == ""
    for col in ("j_call", "j_cigar", "j_identity", "c_cigar", "junction", "junction_aa", "productive"):
        assert no_j[col] == ""
    for col in ("d_call", "d_cigar", "d_score", "d_identity", "d_sequence_start"):
        assert no_d[col] == ""
    assert raw["demo_q02"]["c_cigar"] == "" and raw["demo_q02"]["fwr1"] == ""  # read starts inside FWR1


def test_identities_are_fractions(raw):
    values = [float(row[f"{s}_identity"]) for row in raw.values() for s in "vdjc" if row[f"{s}_identity"]]
    assert len(values) > 15 and all(0.0 <= v <= 1.0 for v in values)
    # q06: 96 V positions, two of them N in the query and one real substitution.
    assert float(raw["demo_q06"]["v_identity"]) == pytest.approx(93 / 96)
    assert raw["demo_q06"]["v_mutations"] == "G71C"
    # q02: 87 V positions from 10 to 96, three deleted and two substituted.
    assert float(raw["demo_q02"]["v_identity"]) == pytest.approx(82 / 87)


@pytest.mark.parametrize(("sid", "expected"), [
    # starts at scaffold 10, codon 46-48 deleted, G20C and C77A, ends inside J
    ("demo_q02", dict(v_cigar="9N36M3D48M44S", v_mutations="G20C,C77A", v_germline_start="10",
                      j_cigar="99S29M", junction_aa="CYGSPATFW", productive="T", d_call="demoD1*01")),
    # in-frame 3-base insertion after scaffold 63, read reverse-complemented
    ("demo_q03", dict(rev_comp="T", v_cigar="3S63M3I33M71S", junction_length="27",
                      productive="T", d_call="demoD2*01")),
    # one extra base in the junction: out of frame
    ("demo_q04", dict(vj_in_frame="F", productive="F", junction_length="28", stop_codon="T")),
    # a read that starts past V: no V, D from the interior before J
    ("demo_q07", dict(j_cigar="16S33M16S", d_call="demoD3*01", d_cigar="4S12M49S",
                      j_mutations="G10C", fwr4_aa="WRLGSWFDS")),
])
def test_records_built_from_known_edits(raw, sid, expected):
    row = raw[sid]
    assert {k: row[k] for k in expected} == expected


def test_reverse_complemented_read_annotates_like_its_forward_read():
    ref = annotate.load_reference()
    q = next(q for q in annotate.load_queries(annotate.DATA / "queries.tsv") if q.rev_comp)
    forward = replace(q, sequence=_markup.reverse_complement(q.sequence), rev_comp=False)
    a, b = annotate.annotate(q, ref), annotate.annotate(forward, ref)
    differ = {k for k in a if a[k] != b[k]}
    assert differ == {"sequence", "rev_comp"}


def test_stdout_output_equals_the_file(tsv):
    run = subprocess.run([sys.executable, str(EXAMPLES / "annotate.py"), "-o", "-"],
                         cwd=ROOT, capture_output=True, text=True, check=True)
    assert run.stdout == tsv.read_text()


@pytest.mark.parametrize(("value", "text"), [
    (True, "T"), (False, "F"), (None, None), (0, "0"), (0.75, "0.75"), ("IGH", "IGH"),
])
def test_airr_text(value, text):
    assert annotate.airr_text(value) == text


@pytest.mark.parametrize("sid", ["a\tb", "a\nb", "a\rb"])
def test_values_with_tab_or_line_break_are_refused(sid):
    ref = annotate.load_reference()
    q = annotate.load_queries(annotate.DATA / "queries.tsv")[0]
    with pytest.raises(ValueError, match="TAB or line break"):
        annotate.render([replace(q, sequence_id=sid)], ref)


@pytest.mark.parametrize(("change", "message"), [
    (dict(qstart=8), "query row departs from its sequence at position 8"),
    (dict(tstart=2), "target row departs from its sequence at position 2"),
    (dict(qaln="A"), "rows differ in length"),
    (dict(sequence="ACGT\u00e9"), "not ASCII"),
])
def test_inconsistent_queries_are_refused(change, message):
    ref = annotate.load_reference()
    q = annotate.load_queries(annotate.DATA / "queries.tsv")[0]
    with pytest.raises(ValueError, match=message):
        annotate.annotate(replace(q, **change), ref)
