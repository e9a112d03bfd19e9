"""`velm-markup audit` on real rows: how alignment bytes are read, each convention, each
contradiction kind, the IMGT regions, bad records, and the command end to end.

The rows are excerpts of real files (tests/data/airr/, with their notice). A case that
no real row shows is made from a real row with one field changed, so everything else
about the row stays real. Expected values are read off the files by hand: region
sequences are the file's own with their IMGT spacers dropped, positions are where
those letters stand in `sequence`.
"""

from __future__ import annotations

import json
import os
import pickle
import subprocess
import sys
from pathlib import Path
from typing import Any

import airr
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _markup
from velm_markup.alignment import read_alignment
from velm_markup.audit import REPORT_COLUMNS, AuditJob, RowAudit, unquote
from velm_markup.cli import OK, REJECTED
from velm_markup.inputs import Chunk
from velm_markup.records import ChunkResult

DATA = Path(__file__).parent / "data" / "airr"
TRA = "scirpy-tra.tsv"
TRB = "scirpy-trb.tsv"
EXAMPLE = "rearrangement-example.tsv"
GOOD = "good-rearrangement.tsv"
TRA_ID = "AAAGATGTCCGAATGT-1_contig_2"
BIG = 2**31 - 1


def table(name: str) -> tuple[list[str], list[list[str]]]:
    header, *lines = (DATA / name).read_text().splitlines()
    return header.split("\t"), [line.split("\t") for line in lines]


def row(name: str, sid: str, **changes: str) -> tuple[list[str], str]:
    """Header and the line of `sid`, with fields changed (a field the file lacks is appended)."""
    header, lines = table(name)
    names = [unquote(h) for h in header]
    fields = next(f for f in lines if unquote(f[names.index("sequence_id")]) == sid)
    for field, value in changes.items():
        if field in names:
            fields[names.index(field)] = value
        else:
            header, names, fields = header + [field], names + [field], fields + [value]
    return header, "\t".join(fields)


def audit(
    header: list[str], lines: list[str], overwrite: bool = False
) -> tuple[AuditJob, ChunkResult]:
    job = AuditJob(overwrite=overwrite)
    job.bind("test", header)
    return job, job.process(Chunk(2, lines))


def audit_one(name: str, sid: str, **changes: str) -> tuple[AuditJob, ChunkResult]:
    header, line = row(name, sid, **changes)
    job, result = audit(header, [line])
    assert not result.failures and len(result.rows) == 1
    return job, result


def record(job: AuditJob, result: ChunkResult) -> dict[str, Any]:
    return dict(zip(job.columns, result.rows[0], strict=True))


# --------------------------------------------------------------------------
# Alignment bytes in the module's terms
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("sa", "ga", "qaln", "taln", "gapped", "lead", "lead_gapped"),
    [
        # leading query dots facing germline, a spacer among them: cut, counted both ways
        ("....AC...GT", "GA..AC...GA", "AC---GT", "AC---GA", "AC...GA", 2, 4),
        # a query letter facing a germline spacer is an insertion
        ("ACGT", "AC.T", "ACGT", "AC-T", "AC.T", 0, 0),
        # a real deletion stays; trailing query-less columns go
        ("AC-GT..", "ACCGTAA", "AC-GT", "ACCGT", "ACCGT", 0, 0),
        # a leading query gap is germline the query does not reach, like a dot
        ("-.AC", "GGAC", "AC", "AC", "AC", 2, 2),
    ],
)
def test_read_alignment(
    sa: str, ga: str, qaln: str, taln: str, gapped: str, lead: int, lead_gapped: int
) -> None:
    rows = read_alignment(sa, ga)
    assert rows is not None
    assert (rows.qaln, rows.taln, rows.gapped) == (qaln, taln, gapped)
    assert (rows.lead_germline, rows.lead_gapped) == (lead, lead_gapped)
    assert rows.residues == qaln.replace("-", "")
    letters = [i for i, c in enumerate(qaln) if c != "-"]
    assert [rows.column(k) for k in range(len(letters))] == letters


@pytest.mark.parametrize(("sa", "ga"), [("....", "ACGT"), ("", ""), ("ACG", "ACGT")])
def test_read_alignment_without_a_pair(sa: str, ga: str) -> None:
    assert read_alignment(sa, ga) is None


def test_spacers_add_no_operation_and_keep_the_germline_numbering() -> None:
    # Read raw, the module would take the dots for three germline letters and 3 spacers
    # for 3 matches: 7M from position 1. Rewritten, the leading dots are a 3-letter skip.
    rows = read_alignment("...AC...GT", "GGGAC...GA")
    assert rows is not None
    cig = _markup.segment_cigars(rows.qaln, rows.taln, 1, 1 + rows.lead_germline, 4, BIG, 0, 0)
    assert cig == {"v_cigar": "3N4M", "v_mutations": "A7T"}
    assert _markup.aln_identity(rows.qaln, rows.taln, 1, 1, BIG) == 0.75
    # The gapped row counts IMGT positions: the last letter is position 10.
    assert _markup.transfer_regions(rows.qaln, rows.gapped, 1, 4, [10], [10]) == [(4, 4)]


# --------------------------------------------------------------------------
# Conventions and contradictions, one row each
# --------------------------------------------------------------------------

CONVENTIONS = [
    # (file, sequence_id, changes, field, convention)
    (TRA, TRA_ID, {}, "v_cigar", "=/X for M"),
    (TRA, TRA_ID, {}, "j_cigar", "trailing S omitted"),
    (TRA, TRA_ID, {"v_cigar": "179S300=5N"}, "v_cigar", "trailing N written"),
    (TRA, TRA_ID, {"d_cigar": "5N483S8="}, "d_cigar", "N before S"),
    (TRB, "AAGCCGCCAGGGTATG-1_contig_1", {"v_identity": "95.0331"}, "v_identity", "percent"),
    (TRA, TRA_ID, {"junction_aa": "ctrpkwespmvdafdiw"}, "junction_aa", "letter case"),
    (GOOD, "IVKNQEJ01AOYFZ", {}, "junction_aa", "partial codon written"),  # ...TGG G: X
    (GOOD, "IVKNQEJ01AIS74", {}, "junction_aa", "partial codon written"),  # ...TGG GG: G
    (TRA, TRA_ID, {"productive": "TRUE"}, "productive", "boolean spelling"),
    (TRA, TRA_ID, {}, "cdr1", "IMGT spacers kept"),
    (TRA, TRA_ID, {}, "v_germline_end", "IMGT-gapped numbering"),
    (GOOD, "IVKNQEJ01BVGQ6", {}, "v_sequence_start", "0-based end-exclusive"),
    (GOOD, "IVKNQEJ01BVGQ6", {}, "d_sequence_start", "0-based end-exclusive"),
]


@pytest.mark.parametrize(("name", "sid", "changes", "field", "convention"), CONVENTIONS)
def test_convention(
    name: str, sid: str, changes: dict[str, str], field: str, convention: str
) -> None:
    job, result = audit_one(name, sid, **changes)
    assert result.tally.get(f"{field}\tconvention") == 1
    assert result.tally.get(f"{field}\tconvention:{convention}") == 1
    assert not [line for line in result.report if line[2] == field]


def test_identity_over_alignment_columns_is_a_convention() -> None:
    # A tool that divides by the alignment's columns counts the inserted letter too.
    values = {
        "sequence": "ACGTACGTAC",
        "sequence_alignment": "ACGTACGTAC",
        "germline_alignment": "ACG-ACGTAC",
        "v_sequence_start": "1",
        "v_sequence_end": "10",
        "v_germline_start": "1",
        "v_identity": "0.9",
    }
    a = RowAudit(lambda f: values.get(f, ""))
    a.run()
    assert a.derived["v_identity"] == 1.0
    assert a.conventions["v_identity"] == ["identity over alignment columns"]


CONTRADICTIONS = [
    # (file, sequence_id, changes, field, kind, derived value in the report)
    # Found in the real files as they are:
    # the coordinates show the swap: the file's CIGAR, swapped, is the derived value
    (
        EXAMPLE,
        "SRR765688.7787",
        {},
        "v_cigar",
        "cigar_indel_swapped",
        "20S56N21=1X11=1X7=1X9=3X62=6I2=1X1=2X2=2X50=1X7=1X4=1X22=1X30=",
    ),
    # the coordinates and the rows both show it; the swapped CIGAR is in the file's style
    (
        EXAMPLE,
        "SRR765688.13860",
        {},
        "v_cigar",
        "cigar_indel_swapped",
        "19S62N5=1X19=1X1=2X9=1X13=1X13=1X18=1X3=1D6=1X1=1X24=1X2=1X3=1X1=1X3=1X11=1X1=1X9=1X31=1X30=1X1=1X5=1X9=",
    ),
    # read 0-based and end-exclusive (v_sequence_start 0), the spans fit, the clips do not:
    (GOOD, "IVKNQEJ01BVGQ6", {}, "j_cigar", "cigar_query_start", ""),  # 292S for 291
    (GOOD, "IVKNQEJ01BVGQ6", {}, "d_cigar", "cigar_germline_start", ""),  # 11N, starts at 10
    (GOOD, "IVKNQEJ01BVGQ6", {"v_sequence_start": "1"}, "j_cigar", "cigar_query_length", ""),
    # A real row with one field changed:
    (
        TRA,
        TRA_ID,
        {"junction_aa": "CTRPKWESPMVDAFDIF"},
        "junction_aa",
        "junction_aa_translation",
        "CTRPKWESPMVDAFDIW",
    ),
    # TGG GG: a partial codon may be written G, never anything GGN cannot code
    (
        GOOD,
        "IVKNQEJ01AIS74",
        {"junction_aa": "CARRGGW*LLTTA"},
        "junction_aa",
        "junction_aa_translation",
        "CARRGGW*LLTT",
    ),
    (TRA, TRA_ID, {"junction_length": "48"}, "junction_length", "junction_length", "51"),
    (TRA, TRA_ID, {"v_identity": "0.98"}, "v_identity", "identity", "1.0"),
    (TRA, TRA_ID, {"v_cigar": "179S301="}, "v_cigar", "cigar_letters", "179S300M144S"),
    (TRA, TRA_ID, {"v_cigar": "179S150=1I149="}, "v_cigar", "cigar_operations", "179S300M144S"),
    (TRA, TRA_ID, {"v_cigar": "179S299=1X"}, "v_cigar", "cigar_match_mismatch", "179S300M144S"),
    (TRA, TRA_ID, {"v_cigar": "179S3N300="}, "v_cigar", "cigar_germline_start", "179S300M144S"),
    (TRA, TRA_ID, {"v_cigar": "179S300=9S"}, "v_cigar", "cigar_trailing_clip", "179S300M144S"),
    (TRA, TRA_ID, {"v_cigar": "179S300Q"}, "v_cigar", "cigar_syntax", "179S300M144S"),
    (TRA, TRA_ID, {"j_germline_end": "60"}, "j_germline_end", "germline_position", "50"),
    (TRA, TRA_ID, {"v_sequence_end": "9000"}, "v_sequence_end", "position_outside_sequence", ""),
    (
        TRA,
        TRA_ID,
        {"fwr2": "ATGAGC"},
        "fwr2",
        "region_sequence",
        "ATGAGCTGGTTCCGCCAGGCTCCAGGGAAGGGGCTGGAGTGGGTAGGTTTC",
    ),
    (TRA, TRA_ID, {"cdr3_start": "400"}, "cdr3_start", "region_position", "474"),
    (TRA, TRA_ID, {"v_mutations": "A5G"}, "v_mutations", "substitutions", ""),
    # 192S51=1X...: germline A at V position 52 reads G (rows GGCGAGGGGG / GGCGAGAGGG)
    (
        TRB,
        "AAGCCGCCAGGGTATG-1_contig_1",
        {"v_mutations": "A52C"},
        "v_mutations",
        "substitutions",
        "A52G,",
    ),
    (TRA, TRA_ID, {"stop_codon": "T"}, "stop_codon", "stop_codon", "F"),
    (TRA, TRA_ID, {"vj_in_frame": "F"}, "vj_in_frame", "vj_in_frame", "T"),
    (TRA, TRA_ID, {"productive": "F"}, "productive", "productive", "T"),
]


@pytest.mark.parametrize(("name", "sid", "changes", "field", "kind", "derived"), CONTRADICTIONS)
def test_contradiction(
    name: str, sid: str, changes: dict[str, str], field: str, kind: str, derived: str
) -> None:
    job, result = audit_one(name, sid, **changes)
    header, line = row(name, sid, **changes)
    have = unquote(line.split("\t")[[unquote(h) for h in header].index(field)])
    lines = [r for r in result.report if r[2] == field]
    # A derived value ending in "," is matched on its head (a long substitution list).
    found = [(r[0], r[1], r[2], r[3], r[4], "" if r[5] is None else str(r[5])) for r in lines]
    if derived.endswith(","):
        found = [f[:5] + (f[5][: len(derived)],) for f in found]
    assert (2, sid, field, kind, have, derived) in found
    assert result.tally[f"{field}\tcontradict"] == 1
    assert len(REPORT_COLUMNS) == len(lines[0])
    # The file's value is written back as it was.
    assert record(job, result)[field] == (have or None)


@pytest.mark.parametrize(
    ("changes", "field"),
    [
        # Nothing to hold the CIGAR against: its =/X form alone is no agreement.
        ({"v_sequence_start": "", "v_sequence_end": ""}, "v_cigar"),
        ({}, "v_identity"),  # no alignment rows
        ({}, "productive"),
    ],
)
def test_not_derivable(changes: dict[str, str], field: str) -> None:
    _, result = audit_one(GOOD, "IVKNQEJ01BVGQ6", **changes)
    assert result.tally[f"{field}\tnot_derivable"] == 1
    assert not [k for k in result.tally if k.startswith(f"{field}\tconvention")]


@pytest.mark.parametrize("sid", ["SRR765688.13860", "SRR765688.11345"])
def test_frame_is_not_judged_on_rows_with_an_indel(sid: str) -> None:
    # 11345's junction is 50 bases, yet the file says in frame: its tool corrected the
    # J deletion first. Rows with an indel are left to their tool's own rules.
    _, result = audit_one(EXAMPLE, sid)
    for field in ("vj_in_frame", "stop_codon", "productive"):
        assert result.tally[f"{field}\tnot_derivable"] == 1
    assert {r[3] for r in result.report} == {"cigar_indel_swapped"}


def test_overwrite_replaces_only_contradicting_values_it_can_derive() -> None:
    header, lines = table(EXAMPLE)
    job, result = audit(header, ["\t".join(f) for f in lines], overwrite=True)
    out = {r[0]: dict(zip(job.columns, r, strict=True)) for r in result.rows}
    # The replacement is written as the file writes CIGARs: =/X, no trailing clip.
    assert out["SRR765688.13860"]["v_cigar"] == (
        "19S62N5=1X19=1X1=2X9=1X13=1X13=1X18=1X3=1D6=1X1=1X24=1X2=1X3=1X1=1X3=1X11=1X1=1X9="
        "1X31=1X30=1X1=1X5=1X9="
    )
    assert out["SRR765688.11345"]["j_cigar"] == "287S4N12=1D34="
    # 7787's rows leave out its insertion; its coordinates show the swap: swapped, as written.
    assert out["SRR765688.7787"]["v_cigar"] == (
        "20S56N21=1X11=1X7=1X9=3X62=6I2=1X1=2X2=2X50=1X7=1X4=1X22=1X30="
    )
    # A value that agrees only up to convention is never replaced.
    assert out["SRR765688.35420"]["v_cigar"].startswith("20S40N15=1X")


@pytest.mark.parametrize("change", [False, True])
def test_a_segment_pair_of_its_own_is_used(change: bool) -> None:
    # The real row's V columns as v_sequence_alignment / v_germline_alignment; with one
    # germline letter changed in the V pair alone, the file's 300= no longer holds.
    header, line = row(TRA, TRA_ID)
    rec = dict(zip(header, line.split("\t"), strict=True))
    sa, ga = rec["sequence_alignment"], rec["germline_alignment"]
    letters = int(rec["v_sequence_end"]) - int(rec["v_sequence_start"]) + 1
    cut = next(i for i in range(len(sa)) if len(sa[:i].replace(".", "")) == letters)
    v_ga = ga[:cut]
    if change:
        assert (sa[9], v_ga[9]) == ("C", "C")
        v_ga = v_ga[:9] + "A" + v_ga[10:]
    job, result = audit_one(TRA, TRA_ID, v_sequence_alignment=sa[:cut], v_germline_alignment=v_ga)
    reported = {(r[2], r[3]) for r in result.report}
    if change:
        assert reported == {("v_cigar", "cigar_match_mismatch"), ("v_identity", "identity")}
        assert record(job, result)["v_mutations"] == "A10C"
    else:
        assert not reported and result.tally["v_cigar\tconvention"] == 1


# --------------------------------------------------------------------------
# A row with IMGT gaps: regions carried onto the query
# --------------------------------------------------------------------------


@pytest.mark.parametrize("name", [TRA, TRB])
def test_imgt_regions_of_a_gapped_row(name: str) -> None:
    header, lines = table(name)
    job, result = audit(header, ["\t".join(f) for f in lines])
    got = dict(zip(job.columns, result.rows[0], strict=True))
    seq = got["sequence"]
    for region in ("fwr1", "cdr1", "fwr2", "cdr2", "fwr3", "cdr3", "fwr4"):
        letters = got[region].replace(".", "")
        start = seq.find(letters) + 1
        assert (got[f"{region}_start"], got[f"{region}_end"]) == (start, start + len(letters) - 1)
    assert not result.report  # and the derived regions are the file's own
    assert result.tally.get("fwr1\tconvention", 0) + result.tally.get("fwr1\tagree", 0) == 1


def test_padded_row_regions() -> None:
    # SRR765688.35420: 43 leading dots (IMGT 1-43, three of them spacers) face germline
    # the query lacks; its first letter, sequence position 21, is IMGT 44.
    job, result = audit_one(EXAMPLE, "SRR765688.35420")
    got = record(job, result)
    assert got["fwr1"] is None  # the query does not reach IMGT 1
    assert (got["cdr1"], got["cdr1_start"], got["cdr1_end"]) == ("GGATACAGGTTCAGCCACTATTGG", 56, 79)
    assert (got["fwr4"], got["fwr4_start"], got["fwr4_end"]) == ("TGGGGC", 341, 346)
    assert got["v_cigar"].startswith("20S40N")  # the file's, kept
    assert result.tally["v_cigar\tconvention"] == 1


# --------------------------------------------------------------------------
# Bad records: each one lands in failures, none is lost, none stops the chunk
# --------------------------------------------------------------------------


def test_bad_records_are_failures_and_the_rest_go_on() -> None:
    header, lines = table(TRA)
    good = "\t".join(lines[0])
    long = good + "\textra"
    bad_int = row(TRA, TRA_ID, v_sequence_start="12a")[1]
    bad_rows = row(TRA, TRA_ID, sequence_alignment="ACGT", v_sequence_start="1")[1]
    chunk = [good, "", long, bad_int, "  ", bad_rows, good]
    job, result = audit(header, chunk)
    assert [(f[0], f[1]) for f in result.failures] == [(4, TRA_ID), (5, TRA_ID)]
    assert f"{len(header) + 1} fields, the header has {len(header)}" in result.failures[0][2]
    assert "v_sequence_start is not an integer" in result.failures[1][2]
    assert len(result.rows) == 3  # the two good lines and the row whose pair is unusable
    assert all(len(r) == len(job.columns) for r in result.rows)


@pytest.mark.parametrize("keep", [10, 48])
def test_short_rows_are_read_padded_and_counted(keep: int) -> None:
    # Writers leave out trailing empty fields; the airr library reads such rows padded.
    header, lines = table(TRA)
    full, short = lines[0], lines[0][:keep]
    job, result = audit(header, ["\t".join(short)])
    assert not result.failures and result.tally["#rows\tpadded"] == 1
    _, whole = audit(header, ["\t".join(short + [""] * (len(full) - keep))])
    assert result.rows == whole.rows and result.report == whole.report


FIELD_TEXTS = [
    "",
    "0",
    "-1",
    "99999999999",
    "2147483647",
    "é",
    "ACGT",
    "....",
    "-.-.",
    "1.5",
    "T",
    "x",
    '"',
    "5N3S2M",
    "1=1X1I1D",
    "...AC--GT..",
    "NNNNNNNNNNNN",
]


@settings(max_examples=150, deadline=None)
@given(name=st.sampled_from([TRA, EXAMPLE, GOOD]), data=st.data())
def test_no_real_row_with_changed_fields_is_lost_or_breaks_the_job(
    name: str, data: st.DataObject
) -> None:
    header, lines = table(name)
    fields = list(data.draw(st.sampled_from(lines)))
    for _ in range(data.draw(st.integers(1, 4))):
        i = data.draw(st.integers(0, len(fields) - 1))
        fields[i] = data.draw(
            st.one_of(
                st.sampled_from(FIELD_TEXTS),
                st.sampled_from(fields),
                st.just(fields[i][: len(fields[i]) // 2]),
            )
        )
    job, result = audit(header, ["\t".join(fields)], overwrite=data.draw(st.booleans()))
    assert len(result.rows) + len(result.failures) == 1
    assert not any(f[2].startswith("unexpected") for f in result.failures)
    assert all(len(r) == len(job.columns) for r in result.rows)


def test_the_job_pickles() -> None:
    header, lines = table(EXAMPLE)
    job = AuditJob()
    job.bind("x", header)
    copy = pickle.loads(pickle.dumps(job))
    chunk = Chunk(2, ["\t".join(f) for f in lines])
    assert copy.process(chunk) == job.process(chunk)


# --------------------------------------------------------------------------
# The command
# --------------------------------------------------------------------------


def velm(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "velm_markup", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ),
    )


def read_back(path: Path) -> list[dict[str, object]]:
    with open(path) as fh:
        return list(airr.io.RearrangementReader(fh, validate=True))


@pytest.mark.command
@pytest.mark.parametrize("name", [TRA, TRB, EXAMPLE, GOOD])
def test_command_end_to_end(tmp_path: Path, name: str) -> None:
    out, report, summary = tmp_path / "out.tsv", tmp_path / "report.tsv", tmp_path / "summary.json"
    run = velm("audit", DATA / name, "-o", out, "--report", report, "--summary-json", summary)
    assert run.returncode == OK, run.stderr
    assert "agree" in run.stderr and "rows written, 0 rejected" in run.stderr
    _, lines = table(name)
    records = read_back(out)
    assert len(records) == len(lines)
    whole = json.loads(summary.read_text())
    counts = whole["fields"]
    reported = report.read_text().splitlines()
    assert reported[0].split("\t") == list(REPORT_COLUMNS)
    assert len(reported) - 1 == sum(
        sum(f["contradictions"].values()) for f in counts.values()
    ) + sum(whole["unusable"].values()) + len(
        [f for f in whole["file_findings"] if 2 * f["rows"] > whole["rows"]]
    )
    if name == TRA:
        # The reader turns starts into 0-based positions: 474 in the file.
        assert (
            records[0]["cdr3_start"] == 473
            and records[0]["cdr3"] == "ACTAGACCCAAGTGGGAGTCACCCATGGTGGATGCTTTTGATATC"
        )
        assert counts["v_cigar"]["convention"] == 1 and counts["v_identity"]["agree"] == 1
    if name == EXAMPLE:
        kinds = sorted(line.split("\t")[1:4:2] for line in reported[1:])
        assert kinds == [["SRR765688.11345", "cigar_indel_swapped"]] * 2 + [
            ["SRR765688.13860", "cigar_indel_swapped"],
            ["SRR765688.7787", "cigar_indel_swapped"],
            ["SRR765688.7787", "rows_drop_letters"],
        ]
        assert counts["v_cigar"] == {
            "agree": 0,
            "convention": 1,
            "contradict": 3,
            "not_derivable": 0,
            "filled": 0,
            "conventions": {"=/X for M": 1, "trailing S omitted": 1},
            "contradictions": {"cigar_indel_swapped": 3},
            "reasons": {},
        }


@pytest.mark.command
def test_command_with_a_bad_record_and_workers(tmp_path: Path) -> None:
    header, lines = table(EXAMPLE)
    body = ["\t".join(f) for f in lines]
    src = tmp_path / "in.tsv"
    src.write_text(
        "\n".join(["\t".join(header), body[0], body[1] + "\textra", *body[1:], *body]) + "\n"
    )
    one, two = tmp_path / "one.tsv", tmp_path / "two.tsv"
    run1 = velm("audit", src, "-o", one, "--chunk-rows", 2, "-q")
    run2 = velm("audit", src, "-o", two, "--chunk-rows", 2, "--jobs", 2, "-q")
    assert run1.returncode == run2.returncode == REJECTED, run1.stderr + run2.stderr
    assert one.read_bytes() == two.read_bytes()
    assert len(read_back(one)) == 2 * len(body)
    failures = (tmp_path / "one.failures.tsv").read_text().splitlines()
    assert len(failures) == 2 and failures[1].startswith("3\tSRR765688.35420\t")
