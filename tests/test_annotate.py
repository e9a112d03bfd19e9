"""The annotate job on the shipped sample data: AIRR validity, known edits, rejected records.

The shipped queries were built from the scaffold by known edits (substitutions,
an in-frame deletion, insertions, a reverse-complemented read, reads that miss
V, J or C), so several expected values below follow from how the data was made.
"""

from __future__ import annotations

import csv
import io
import re
from pathlib import Path

import pytest
from airr.io import RearrangementReader
from airr.schema import RearrangementSchema

import _markup
from testkit.annotate import REGION_NAMES
from velm_markup import airr_fields
from velm_markup.annotate import (
    COLUMNS,
    D_MIN_SCORE,
    AnnotateJob,
    example_reference,
    load_reference,
    shipped,
)
from velm_markup.inputs import Chunk, InputError, TableReader
from velm_markup.outputs import ChunkForm
from velm_markup.pipeline import render

# AIRR CIGAR: optional soft clip, optional germline skip, the alignment body,
# optional soft clip; counts are positive decimals.
CIGAR = re.compile(r"(?:[1-9]\d*S)?(?:[1-9]\d*N)?(?:[1-9]\d*[MIDX=])+(?:[1-9]\d*S)?")
NEVER_BLANK = ("rev_comp", "productive", "vj_in_frame", "stop_codon", "complete_vdj")


def sample_lines() -> tuple[list[str], list[str]]:
    with TableReader(shipped("queries.tsv")) as reader:
        return reader.header, [line for chunk in reader.chunks(100) for line in chunk.lines]


def run_job(
    header: list[str], lines: list[str], d_min_score: int = D_MIN_SCORE
) -> tuple[AnnotateJob, str, list[tuple[int, str, str]]]:
    job = AnnotateJob(example_reference(), d_min_score=d_min_score)
    job.bind("queries.tsv", header)
    done = render(job, Chunk(2, lines), ChunkForm())
    return job, "\t".join(job.columns) + "\n" + done.payload.decode(), done.failures


@pytest.fixture(scope="module")
def tsv(tmp_path_factory: pytest.TempPathFactory) -> Path:
    _, text, failures = run_job(*sample_lines())
    assert failures == []
    out = tmp_path_factory.mktemp("annotate") / "rearrangements.tsv"
    out.write_text(text)
    return out


@pytest.fixture(scope="module")
def raw(tsv: Path) -> dict[str, dict[str, str]]:
    """Rows as written, by sequence_id: plain text, 1-based coordinates."""
    with open(tsv, newline="") as fh:
        return {
            row["sequence_id"]: row
            for row in csv.DictReader(fh, delimiter="\t", quoting=csv.QUOTE_NONE)
        }


def oriented(row: dict[str, str]) -> str:
    return (
        _markup.reverse_complement(row["sequence"]) if row["rev_comp"] == "T" else row["sequence"]
    )


def test_airr_library_validates_the_rows_and_starts_are_1_based(
    tsv: Path, raw: dict[str, dict[str, str]]
) -> None:
    with open(tsv) as fh:  # airr.read_rearrangement would leave the file open
        shifted = {r["sequence_id"]: r for r in RearrangementReader(fh, validate=True)}
    with open(tsv) as fh:
        as_written = {r["sequence_id"]: r for r in RearrangementReader(fh, base=0, validate=True)}
    assert list(shifted) == [f"demo_q0{i}" for i in range(1, 8)]
    checked = 0
    for sid, row in raw.items():
        seq = oriented(row)
        for region in REGION_NAMES:
            if not row[region]:
                assert row[f"{region}_start"] == row[f"{region}_end"] == ""
                continue
            start, end = as_written[sid][f"{region}_start"], int(row[f"{region}_end"])
            assert seq[start - 1 : end] == row[region]
            assert row[f"{region}_aa"] == _markup.translate(row[region])
            assert (
                shifted[sid][f"{region}_start"] == start - 1
            )  # the reader's 0-based half-open form
            checked += 1
        if row["junction"]:
            # The junction is the CDR3 with the codon on either side.
            cdr3_start, cdr3_end = as_written[sid]["cdr3_start"], as_written[sid]["cdr3_end"]
            assert seq[cdr3_start - 4 : cdr3_end + 3] == row["junction"]
            checked += 1
    assert checked > 30


def test_booleans_are_t_or_f_and_never_blank(raw: dict[str, dict[str, str]]) -> None:
    booleans = [c for c in COLUMNS if RearrangementSchema.type(c) == "boolean"]
    assert sorted(booleans) == sorted(NEVER_BLANK)
    for row in raw.values():
        assert {row[c] for c in booleans} <= {"T", "F"}, row["sequence_id"]
        if row["productive"] == "T":
            assert row["junction"] and row["vj_in_frame"] == "T" and row["stop_codon"] == "F"


def test_cigars_follow_the_grammar_and_cover_the_sequence(raw: dict[str, dict[str, str]]) -> None:
    seen = 0
    for row in raw.values():
        for col in (c for c in COLUMNS if c.endswith("_cigar")):
            cigar = row[col]
            if not cigar:
                continue
            assert CIGAR.fullmatch(cigar), (row["sequence_id"], col, cigar)
            counts = {"S": 0, "M": 0, "I": 0}
            for n, op in re.findall(r"(\d+)([A-Z=])", cigar):
                if op in counts:
                    counts[op] += int(n)
            assert sum(counts.values()) == len(row["sequence"]), (row["sequence_id"], col, cigar)
            # The coordinates are the CIGAR's: the leading clip, then M + I query letters.
            seg = col[0]
            lead = int(m.group(1)) if (m := re.match(r"(\d+)S", cigar)) else 0
            assert int(row[f"{seg}_sequence_start"]) == lead + 1
            assert int(row[f"{seg}_sequence_end"]) == lead + counts["M"] + counts["I"]
            seen += 1
    assert seen >= 20  # v, j, c and d CIGARs across the records


def test_misses_are_empty_fields_not_sentinels(raw: dict[str, dict[str, str]]) -> None:
    for row in raw.values():
        for col, value in row.items():
            assert value not in ("-1", "-1.0", "None"), (row["sequence_id"], col)
    no_v, no_j = raw["demo_q07"], raw["demo_q05"]
    for col in ("v_call", "v_cigar", "v_identity", "v_sequence_start", "v_mutations"):
        assert no_v[col] == ""
    for col in ("j_call", "j_cigar", "j_identity", "c_cigar", "junction", "junction_aa"):
        assert no_j[col] == ""
    assert no_v["vj_in_frame"] == no_j["vj_in_frame"] == no_j["productive"] == "F"
    assert (
        raw["demo_q02"]["c_cigar"] == "" and raw["demo_q02"]["fwr1"] == ""
    )  # read starts inside FWR1


@pytest.mark.parametrize(
    ("d_min_score", "d_call", "d_cigar"),
    [(D_MIN_SCORE, "demoD2*01", "112S7N7M68S"), (7, "demoD2*01", "112S7N7M68S"), (8, "", "")],
)
def test_a_seven_base_d_stretch_is_a_d_up_to_a_least_score_of_seven(
    d_min_score: int, d_call: str, d_cigar: str
) -> None:
    # demo_q01's bases between V and J (ACGTTCCGAGGGAAATGG) hold demoD2's bases 8-14
    # (GGAAATG) and no longer stretch of any D gene: a D scoring 7, or none at all.
    _, text, _ = run_job(*sample_lines(), d_min_score=d_min_score)
    rows = csv.DictReader(io.StringIO(text), delimiter="\t", quoting=csv.QUOTE_NONE)
    row = next(r for r in rows if r["sequence_id"] == "demo_q01")
    assert (row["d_call"], row["d_cigar"]) == (d_call, d_cigar)
    assert row["d_score"] == ("7" if d_call else "")
    for col in ("d_identity", "d_sequence_start", "d_germline_start", "d_germline_end"):
        assert bool(row[col]) == bool(d_call), col


def test_identities_are_fractions(raw: dict[str, dict[str, str]]) -> None:
    values = [
        float(row[f"{s}_identity"]) for row in raw.values() for s in "vdjc" if row[f"{s}_identity"]
    ]
    assert len(values) > 15 and all(0.0 <= v <= 1.0 for v in values)
    # q06: 96 V positions, two of them N in the query and one real substitution.
    assert float(raw["demo_q06"]["v_identity"]) == pytest.approx(93 / 96)
    assert raw["demo_q06"]["v_mutations"] == "G71C"
    # q02: 87 V positions from 10 to 96, three deleted and two substituted.
    assert float(raw["demo_q02"]["v_identity"]) == pytest.approx(82 / 87)


@pytest.mark.parametrize(
    ("sid", "expected"),
    [
        # starts at scaffold 10, codon 46-48 deleted, G20C and C77A, ends inside J
        (
            "demo_q02",
            dict(
                v_cigar="9N36M3D48M44S",
                v_mutations="G20C,C77A",
                v_germline_start="10",
                j_cigar="99S29M",
                junction_aa="CYGSPATFW",
                productive="T",
                d_call="demoD1*01",
            ),
        ),
        # in-frame 3-base insertion after scaffold 63, read reverse-complemented
        (
            "demo_q03",
            dict(
                rev_comp="T",
                v_cigar="3S63M3I33M71S",
                junction_length="27",
                productive="T",
                d_call="demoD2*01",
            ),
        ),
        # one extra base in the junction: out of frame
        ("demo_q04", dict(vj_in_frame="F", productive="F", junction_length="28", stop_codon="T")),
        # a read that starts past V: no V, D from the interior before J
        (
            "demo_q07",
            dict(
                j_cigar="16S33M16S",
                d_call="demoD3*01",
                d_cigar="4S12M49S",
                j_mutations="G10C",
                fwr4_aa="WRLGSWFDS",
                productive="F",
            ),
        ),
    ],
)
def test_records_built_from_known_edits(
    raw: dict[str, dict[str, str]], sid: str, expected: dict[str, str]
) -> None:
    row = raw[sid]
    assert {k: row[k] for k in expected} == expected


def test_reverse_complemented_read_annotates_like_its_forward_read() -> None:
    header, lines = sample_lines()
    col = {c: i for i, c in enumerate(header)}
    line = next(ln for ln in lines if ln.split("\t")[col["rev_comp"]] == "T")
    fields = line.split("\t")
    fields[col["sequence"]] = _markup.reverse_complement(fields[col["sequence"]])
    fields[col["rev_comp"]] = "F"
    job = AnnotateJob(example_reference())
    job.bind("queries.tsv", header)
    text = job.process(Chunk(2, [line, "\t".join(fields)])).text
    assert text is not None
    a, b = (row.split("\t") for row in text.splitlines())
    differ = {job.columns[i] for i in range(len(a)) if a[i] != b[i]}
    assert differ == {"sequence", "rev_comp"}


def test_columns_the_job_does_not_compute_pass_through_unchanged() -> None:
    header, lines = sample_lines()
    extra = ["cell_id", "duplicate_count", "umi_count", "consensus_count", "my_note"]
    job, text, failures = run_job(
        header + extra, [f"{ln}\tcell{i}\t{i}\t\t7\tx y" for i, ln in enumerate(lines)]
    )
    assert failures == []
    out = text.splitlines()
    assert out[0].split("\t")[-5:] == extra and out[0].split("\t")[: len(COLUMNS)] == list(COLUMNS)
    assert [row.split("\t")[-5:] for row in out[1:3]] == [
        ["cell0", "0", "", "7", "x y"],
        ["cell1", "1", "", "7", "x y"],
    ]


def edit(line: str, header: list[str], **changes: str) -> str:
    fields = line.split("\t")
    for k, v in changes.items():
        fields[header.index(k)] = v
    return "\t".join(fields)


@pytest.mark.parametrize(
    ("changes", "reason"),
    [
        (dict(scaffold="nope"), "unknown scaffold 'nope'"),
        (dict(qstart="7x"), "qstart is not a positive integer: '7x'"),
        (dict(tstart="0"), "tstart 0 is out of range"),
        (dict(qstart="99999999999"), "qstart 99999999999 is out of range"),
        (dict(qstart="8"), "query row departs from its sequence at position 8"),
        (dict(tstart="2"), "target row departs from its sequence at position 2"),
        (dict(qaln="A"), "alignment rows differ in length"),
        (dict(qaln="---", taln="ACG"), "no query or no target residue"),
        (dict(sequence="ACGT\u00e9"), "not ASCII"),
        (dict(rev_comp="yes"), "rev_comp must be T or F, not 'yes'"),
        (dict(sequence_id="q\r1"), "carriage return"),
    ],
)
def test_bad_records_are_rejected_with_a_reason_and_the_rest_go_on(
    changes: dict[str, str], reason: str
) -> None:
    header, lines = sample_lines()
    bad = edit(lines[0], header, **changes)
    job, text, failures = run_job(header, [lines[1], bad, lines[2]])
    assert len(text.splitlines()) == 3  # header and the two good rows
    ((line, sid, why),) = failures
    assert line == 3 and reason in why
    assert sid == changes.get("sequence_id", "demo_q01")


def test_a_wrong_number_of_fields_is_rejected() -> None:
    header, lines = sample_lines()
    _, _, failures = run_job(header, [lines[0] + "\tsurplus", "", "short"])
    assert failures == [
        (2, "demo_q01", "9 fields, the header has 8"),
        (4, "short", "1 fields, the header has 8"),
    ]


def test_typed_columns_passed_through_must_read_back_as_their_type() -> None:
    header, lines = sample_lines()
    _, _, failures = run_job(
        header + ["duplicate_count", "productive_note"],
        [lines[0] + "\t3.5\tx", lines[1] + "\t12\tx"],
    )
    assert failures == [(2, "demo_q01", "duplicate_count is not an integer: '3.5'")]


@pytest.mark.parametrize(
    ("table", "text", "message"),
    [
        ("scaffolds", "scaffold\tlocus\n", "missing header columns v_call"),
        ("scaffolds", None, "v_end < j_start"),
        (
            "regions",
            "scaffold\tregion\tstart\tend\nother\tfwr1\t1\t9\n",
            "unknown scaffolds: other",
        ),
        (
            "regions",
            "scaffold\tregion\tstart\tend\ndemo\tfwr1\tone\t9\n",
            "start of 'demo' is not a position",
        ),
        ("d_genes", "ACGT\n", "sequence before the first '>' title"),
        ("d_genes", "", "empty file"),
    ],
)
def test_reference_tables_are_checked_when_loaded(
    tmp_path: Path, table: str, text: str | None, message: str
) -> None:
    paths = {
        "scaffolds": shipped("scaffolds.tsv"),
        "regions": shipped("regions.tsv"),
        "d_genes": shipped("d_genes.fasta"),
    }
    if text is None:  # a scaffold whose J starts before V ends
        text = Path(paths["scaffolds"]).read_text().replace("\t96\t112\t", "\t120\t112\t")
    bad = tmp_path / table
    bad.write_text(text)
    paths[table] = str(bad)
    with pytest.raises(InputError, match=re.escape(message)):
        load_reference(**paths)


def test_the_airr_type_table_matches_the_airr_schema() -> None:
    for kind in ("boolean", "integer", "number"):
        expected = {
            f for f in RearrangementSchema.properties if RearrangementSchema.type(f) == kind
        }
        assert getattr(airr_fields, f"{kind.upper()}_FIELDS") == expected, kind
