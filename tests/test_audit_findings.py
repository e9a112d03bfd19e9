"""`velm-markup audit` on what real files get wrong: rows it must read as the airr library
does, alignments it cannot use and says so, the field it blames, why a value is not
derivable, what --overwrite may write, and the exit statuses that gate a pipeline.

Rows are the real excerpts of tests/data/airr/ with one field changed where no real row
shows the case; expected values are read off the rows by hand.
"""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import airr
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from test_audit import DATA, EXAMPLE, GOOD, TRA, TRA_ID, TRB, audit, audit_one, record, row, table

import _markup
from velm_markup.annotate import AnnotateJob, example_reference, shipped
from velm_markup.audit import AuditJob, RowAudit, summary_json, summary_table, unquote
from velm_markup.cli import FOUND_CONTRADICTION, FOUND_UNUSABLE, OK, UNREADABLE
from velm_markup.inputs import Chunk
from velm_markup.outputs import render_tsv
from velm_markup.records import ChunkResult

TRB_ID = "AAGCCGCCAGGGTATG-1_contig_1"


def tra() -> dict[str, str]:
    header, line = row(TRA, TRA_ID)
    return dict(zip(header, line.split("\t"), strict=True))


def outcome(result: ChunkResult, field: str) -> str:
    """The one outcome a field got on a one-row chunk, with its detail when it has one."""
    found = [k.split("\t", 1)[1] for k, n in result.tally.items() if k.startswith(f"{field}\t")]
    detailed = [f for f in found if ":" in f]
    return detailed[0] if detailed else found[0]


# --------------------------------------------------------------------------
# Reading what the airr library reads
# --------------------------------------------------------------------------


def test_a_byte_order_mark_is_not_part_of_the_first_column() -> None:
    header, lines = table(TRA)
    plain, marked = AuditJob(), AuditJob()
    plain.bind("x", header)
    marked.bind("x", ["\ufeff" + header[0], *header[1:]])
    assert marked.columns == plain.columns
    chunk = Chunk(2, ["\t".join(lines[0])])
    assert marked.process(chunk) == plain.process(chunk)


@pytest.mark.command
@pytest.mark.parametrize(
    "columns",
    [
        ["sequence_id", "sequence"],
        # the annotate command's own input: a QUERIES table
        ["sequence_id", "sequence", "rev_comp", "scaffold", "qstart", "tstart", "qaln", "taln"],
    ],
)
def test_a_file_without_the_required_columns_is_refused_unless_partial(
    tmp_path: Path, columns: list[str]
) -> None:
    src = tmp_path / "in.tsv"
    src.write_text(
        "\t".join(columns) + "\n" + "\t".join(["q1", "ACGT"] + [""] * (len(columns) - 2)) + "\n"
    )
    out, summary = tmp_path / "out.tsv", tmp_path / "summary.json"
    refused = velm("audit", src, "-o", out)
    assert refused.returncode == UNREADABLE
    assert "v_call" in refused.stderr and "junction" in refused.stderr and not out.exists()
    run = velm("audit", src, "-o", out, "--partial", "--summary-json", summary)
    assert run.returncode == OK, run.stderr
    with open(out) as fh:  # the completed file validates
        assert [r["sequence_id"] for r in airr.io.RearrangementReader(fh, validate=True)] == ["q1"]
    (finding,) = json.loads(summary.read_text())["file_findings"]
    assert finding["finding"] == "missing_columns" and finding["rows"] == 1
    assert "productive" in finding["example"] and "file finding: missing_columns" in run.stderr


# --------------------------------------------------------------------------
# Unusable alignments are named, and what they would settle is not "agree"
# --------------------------------------------------------------------------


def _shorter_germline() -> dict[str, str]:
    return {"germline_alignment": tra()["germline_alignment"][:-1]}


@pytest.mark.parametrize(
    ("name", "sid", "changes", "blamed", "kind"),
    [
        (TRA, TRA_ID, "shorter germline", "germline_alignment", "rows_length_differ"),
        # the rows sit on `sequence` as written, yet rev_comp says the other strand
        (TRA, TRA_ID, {"rev_comp": "T"}, "rev_comp", "strand_contradicts_rev_comp"),
        # real: the IMGT-gapped rows leave out the query's 6-letter insertion
        (EXAMPLE, "SRR765688.7787", {}, "sequence_alignment", "rows_drop_letters"),
    ],
)
def test_unusable_alignments_are_named(
    name: str, sid: str, changes: dict[str, str] | str, blamed: str, kind: str
) -> None:
    if changes == "shorter germline":
        changes = _shorter_germline()
    assert isinstance(changes, dict)
    _, result = audit_one(name, sid, **changes)
    assert [r[2:4] for r in result.report if r[3] == kind] == [(blamed, kind)]
    assert result.tally[f"#unusable\t{kind}"] == 1
    assert summary_json(result.tally)["unusable"] == {kind: 1}


def test_a_cigar_checked_only_against_coordinates_does_not_agree_when_the_rows_are_unusable() -> (
    None
):
    _, whole = audit_one(TRA, TRA_ID)
    assert outcome(whole, "j_cigar").startswith("convention")
    _, result = audit_one(TRA, TRA_ID, **_shorter_germline())
    assert outcome(result, "j_cigar") == "not_derivable:rows_unusable"


# --------------------------------------------------------------------------
# Why a value is not derivable
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "sid", "field", "reason"),
    [
        (TRB, TRB_ID, "d_cigar", "nothing_to_derive"),  # a light chain has no D
        (GOOD, "IVKNQEJ01BVGQ6", "v_identity", "column_missing"),  # no alignment rows
        (EXAMPLE, "SRR765688.7787", "v_germline_end", "rows_unusable"),
        # rows with a deletion: tools judge the frame after their own corrections
        (EXAMPLE, "SRR765688.13860", "vj_in_frame", "tool_dependent"),
    ],
)
def test_not_derivable_says_why(name: str, sid: str, field: str, reason: str) -> None:
    _, result = audit_one(name, sid)
    assert outcome(result, field) == f"not_derivable:{reason}"
    assert summary_json(result.tally)["fields"][field]["reasons"] == {reason: 1}
    assert f"{reason} 1" in summary_table(result.tally)


# --------------------------------------------------------------------------
# The right field is blamed
# --------------------------------------------------------------------------


def test_a_spacer_in_the_d_germline_row_blames_germline_alignment_not_the_d_cigar() -> None:
    ga = tra()["germline_alignment"]
    at = ga.index("NNNNAGTGGGAG") + 6  # the T of the D's AGTGGGAG
    changed = {"germline_alignment": ga[:at] + "." + ga[at + 1 :]}
    header, line = row(TRA, TRA_ID, **changed)
    job, result = audit(header, [line], overwrite=True)
    assert [r[2:4] for r in result.report] == [("germline_alignment", "germline_spacer_in_gene")]
    assert outcome(result, "d_cigar").startswith("convention")
    assert outcome(result, "d_identity") == "not_derivable:rows_unusable"
    assert record(job, result)["d_cigar"] == "483S5N8="  # --overwrite keeps the right CIGAR


@pytest.mark.parametrize("overwrite", [False, True])
def test_the_frame_comes_from_the_j_codon_and_the_junction_end_is_checked_apart(
    overwrite: bool,
) -> None:
    # The junction written one letter too long (TGG + G): J is still in V's frame.
    junction = tra()["junction"]
    header, line = row(TRA, TRA_ID, junction=junction + "G", junction_length="52")
    job, result = audit(header, [line], overwrite=overwrite)
    assert [r[2:6] for r in result.report] == [
        ("junction", "junction_end", junction + "G", junction)
    ]
    got = record(job, result)
    assert (got["vj_in_frame"], got["productive"]) == ("T", "T")
    assert outcome(result, "vj_in_frame") == "agree"


# --------------------------------------------------------------------------
# Exit statuses for pipelines
# --------------------------------------------------------------------------


def velm(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "velm_markup", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ),
    )


@pytest.mark.command
@pytest.mark.parametrize(
    ("name", "fail_on", "status"),
    [
        (EXAMPLE, [], OK),
        (EXAMPLE, ["contradict"], FOUND_CONTRADICTION),
        (EXAMPLE, ["unusable"], FOUND_UNUSABLE),
        (EXAMPLE, ["unusable", "contradict"], FOUND_CONTRADICTION),
        (TRA, ["contradict", "unusable"], OK),
    ],
)
def test_fail_on(tmp_path: Path, name: str, fail_on: list[str], status: int) -> None:
    flags = [f for what in fail_on for f in ("--fail-on", what)]
    run = velm("audit", DATA / name, "-o", tmp_path / "out.tsv", "-q", *flags)
    assert run.returncode == status, run.stderr
    assert (tmp_path / "out.tsv").exists()  # the output is still written


# --------------------------------------------------------------------------
# --overwrite writes only what is certain; a completed file audits clean
# --------------------------------------------------------------------------


def _audit_twice(
    name: str, overwrite: bool
) -> tuple[ChunkResult, ChunkResult, list[dict[str, str]], list[dict[str, str]]]:
    """The excerpt audited, its output rendered as the command writes it, audited again."""
    header, lines = table(name)
    job, first = audit(header, ["\t".join(f) for f in lines], overwrite=overwrite)
    text = render_tsv(first.rows, len(job.columns))
    again_job, again = audit(job.columns, text.splitlines())
    assert not first.failures and not again.failures
    before = [dict(zip(job.columns, [unquote(x) for x in f], strict=False)) for f in lines]
    after = [dict(zip(again_job.columns, r.split("\t"), strict=True)) for r in text.splitlines()]
    return first, again, before, after


def _contradicted(result: ChunkResult) -> set[tuple[int, str]]:
    return {(r[0], r[2]) for r in result.report}


@pytest.mark.parametrize("name", [TRA, TRB, EXAMPLE, GOOD, "cellranger-mouse-bcr.tsv"])
def test_overwrite_never_turns_a_value_into_a_wrong_one(name: str) -> None:
    first, again, before, after = _audit_twice(name, overwrite=True)
    changed = {
        (i + 2, field)
        for i, (b, a) in enumerate(zip(before, after, strict=True))
        for field, value in b.items()
        if value and a[field] != value
    }
    # Only contradicted values change, and each one changed agrees with its row afterwards.
    assert changed <= _contradicted(first)
    assert not changed & _contradicted(again)
    assert _contradicted(again) <= _contradicted(first)


@pytest.mark.parametrize("name", [TRA, TRB, EXAMPLE, GOOD, "cellranger-mouse-bcr.tsv"])
def test_a_completed_file_audits_with_nothing_new(name: str) -> None:
    first, again, _, after = _audit_twice(name, overwrite=False)
    assert {r[:4] for r in again.report} == {r[:4] for r in first.report}
    assert not [k for k in again.tally if k.endswith("\tfilled")]


# --------------------------------------------------------------------------
# One reading of a rearrangement: auditing annotate's output finds no contradiction
# --------------------------------------------------------------------------

ANNOTATE = AnnotateJob(example_reference())
QUERY_HEADER = [
    "sequence_id",
    "sequence",
    "rev_comp",
    "scaffold",
    "qstart",
    "tstart",
    "qaln",
    "taln",
]
BASES = "ACGT"


@st.composite
def queries(draw: st.DrawFn) -> str:
    """A query aligned to the example scaffold: a window of it with substitutions and short
    indels, flanked by other bases, on either strand."""
    scaffold = ANNOTATE.ref.scaffolds["demo"].sequence
    t0 = draw(st.integers(0, 40))
    t1 = draw(st.integers(len(scaffold) - 40, len(scaffold)))
    qaln, taln = [], []
    for i, g in enumerate(scaffold[t0:t1]):
        # 0 is a match, so that examples shrink towards plain alignments
        roll = draw(st.integers(0, 99)) if 3 < i < t1 - t0 - 4 else 0
        if roll >= 97:  # a deletion in the query
            qaln.append("-")
            taln.append(g)
        elif roll >= 94:  # an inserted query letter
            qaln += [draw(st.sampled_from(BASES)), g]
            taln += ["-", g]
        elif roll >= 88:
            qaln.append(draw(st.sampled_from(BASES)))
            taln.append(g)
        else:
            qaln.append(g)
            taln.append(g)
    head = "".join(draw(st.lists(st.sampled_from(BASES), max_size=6)))
    tail = "".join(draw(st.lists(st.sampled_from(BASES), max_size=6)))
    oriented = head + "".join(qaln).replace("-", "") + tail
    rev = draw(st.booleans())
    sequence = _markup.reverse_complement(oriented) if rev else oriented
    fields = ["q", sequence, "T" if rev else "F", "demo", str(len(head) + 1), str(t0 + 1)]
    return "\t".join(fields + ["".join(qaln), "".join(taln)])


def _annotated(lines: list[str]) -> tuple[list[str], list[str]]:
    job = AnnotateJob(example_reference())
    job.bind("q", QUERY_HEADER)
    done = job.process(Chunk(2, lines))
    assert not done.failures and done.text is not None
    return job.columns, done.text.splitlines()


def _audit_clean(columns: list[str], lines: list[str]) -> None:
    _, result = audit(columns, lines)
    assert not result.failures
    assert result.report == []


def test_auditing_annotates_example_output_finds_no_contradiction() -> None:
    header, *lines = Path(shipped("queries.tsv")).read_text().splitlines()
    assert header.split("\t") == QUERY_HEADER
    _audit_clean(*_annotated(lines))


@settings(max_examples=50, deadline=None)
@given(st.lists(queries(), min_size=1, max_size=4))
def test_auditing_annotates_output_finds_no_contradiction(lines: list[str]) -> None:
    _audit_clean(*_annotated(lines))


# --------------------------------------------------------------------------
# File-level findings, and checks that need no coordinates
# --------------------------------------------------------------------------


def test_zero_based_end_exclusive_coordinates_are_a_file_finding_named_once() -> None:
    # Every row of the real file: v_sequence_start 0, and every CIGAR spans end - start.
    header, lines = table(GOOD)
    _, result = audit(header, ["\t".join(f) for f in lines])
    top = result.report[0]
    assert top[:4] == (1, "", "(file)", "zero_based_end_exclusive") and top[5] == 3
    assert top[4].startswith("IVKNQEJ01BVGQ6: v_sequence_start 0")
    assert [r for r in result.report if r[3] == "position_outside_sequence"] == []
    assert summary_table(result.tally).startswith(
        "file finding: zero_based_end_exclusive (3 of 3 rows), e.g. IVKNQEJ01BVGQ6"
    )


@pytest.mark.parametrize(
    ("start", "end", "expected"),
    [
        ("0", "20", "agree"),  # sequence[0:20], read 0-based end-exclusive
        ("5", "20", "contradict:region_position"),
    ],
)
def test_region_positions_are_checked_under_the_files_reading(
    start: str, end: str, expected: str
) -> None:
    header, line = row(GOOD, "IVKNQEJ01BVGQ6")
    rec = dict(zip(header, line.split("\t"), strict=True))
    assert rec["rev_comp"] == "T"  # positions are on the reverse complement
    sequence = _markup.reverse_complement(rec["sequence"])
    _, result = audit_one(
        GOOD, "IVKNQEJ01BVGQ6", fwr1=sequence[:20], fwr1_start=start, fwr1_end=end
    )
    assert outcome(result, "fwr1_start") == expected
    if expected != "agree":
        assert [r[5] for r in result.report if r[2] == "fwr1_start"] == [0]


@pytest.mark.parametrize(
    ("v_cigar", "kind", "derived"),
    [
        ("456S1N1M9I52M301S", "cigar_indel_swapped", "456S1N1M9D52M301S"),  # 819 letters
        ("456S1N1M9D52M301S", None, None),  # 810
        ("456S1N1M9D52M300S", "cigar_query_length", None),  # 809, and 827 swapped
    ],
)
def test_a_cigar_adds_up_to_the_sequence_without_coordinates(
    v_cigar: str, kind: str | None, derived: str | None
) -> None:
    values = {"sequence": "ACGT" * 202 + "AC", "rev_comp": "F", "v_cigar": v_cigar}
    a = RowAudit(lambda f: values.get(f, ""))
    a.run()
    assert a.contradictions.get("v_cigar", []) == ([(kind, derived)] if kind else [])


NO_COORDINATES = {f"{s}_sequence_{e}": "" for s in "vdj" for e in ("start", "end")}


@pytest.mark.parametrize(
    ("changes", "field", "kind", "derived"),
    [
        # the CIGAR's clip places the segment on the rows: its identity is checked
        ({"v_identity": "0.9"}, "v_identity", "identity", 1.0),
        # clips and letters add up to 625 for a 623-letter sequence; swapped, to 623
        (
            {"v_cigar": "179S150=2I150=144S"},
            "v_cigar",
            "cigar_indel_swapped",
            "179S150=2D150=144S",
        ),
    ],
)
def test_without_coordinates_the_cigars_and_the_rows_are_still_checked(
    changes: dict[str, str], field: str, kind: str, derived: float | str
) -> None:
    assert len(tra()["sequence"]) == 623
    _, result = audit_one(TRA, TRA_ID, **NO_COORDINATES, **changes)
    assert (field, kind, derived) in [r[2:4] + (r[5],) for r in result.report]


# --------------------------------------------------------------------------
# A balanced swap the rows cannot show: the V re-aligned over its own letters
# --------------------------------------------------------------------------

GERMLINE = "".join(random.Random(7).choices(BASES, k=60))
# The query lacks germline letter 21 and holds an extra T after germline letter 40.
QUERY = GERMLINE[:20] + GERMLINE[21:40] + "T" + GERMLINE[40:]


@pytest.mark.parametrize(
    ("v_cigar", "reported"),
    [
        ("20=1I19=1D20=", "20=1D19=1I20="),  # the balanced swap: 1I...1D for 1D...1I
        ("20=1D19=1I20=", None),  # the right CIGAR
    ],
)
def test_a_balanced_swap_in_rows_that_drop_the_insertion(
    v_cigar: str, reported: str | None
) -> None:
    """Rows that leave out the query's insertion are read with it put back where the CIGAR
    says; a CIGAR that puts it elsewhere leaves them unreadable, and its swap is named."""
    values = {
        "sequence": QUERY,
        "rev_comp": "F",
        # IMGT-gapped rows drop the inserted T: they are not one stretch of the sequence
        "sequence_alignment": GERMLINE[:20] + "-" + GERMLINE[21:],
        "germline_alignment": GERMLINE,
        "v_cigar": v_cigar,
        "v_sequence_start": "1",
        "v_sequence_end": "60",
        "v_germline_start": "1",
    }
    a = RowAudit(lambda f: values.get(f, ""))
    a.run()
    swaps = [d for kind, d in a.contradictions.get("v_cigar", []) if kind == "cigar_indel_swapped"]
    assert swaps == ([reported] if reported else [])
    if reported:
        assert a.unusable == [("sequence_alignment", "rows_drop_letters")]
    else:
        assert a.unusable == [] and "v_cigar" not in a.contradictions
        assert "insertions left out of the rows" in a.conventions["v_cigar"]
        assert a.derived["v_mutations"] == ""  # every letter back against its own


def test_rows_that_drop_a_letter_no_insertion_accounts_for_stay_unusable() -> None:
    """The rows leave out the inserted T, which the CIGAR accounts for, and one letter more
    (germline letter 51 with its query letter), which it does not."""
    values = {
        "sequence": QUERY,
        "rev_comp": "F",
        "sequence_alignment": GERMLINE[:20] + "-" + GERMLINE[21:50] + GERMLINE[51:],
        "germline_alignment": GERMLINE[:50] + GERMLINE[51:],
        "v_cigar": "20=1D19=1I20=",
        "v_sequence_start": "1",
        "v_sequence_end": "60",
        "v_germline_start": "1",
    }
    a = RowAudit(lambda f: values.get(f, ""))
    a.run()
    assert a.unusable == [("sequence_alignment", "rows_drop_letters")]
    assert "insertions left out of the rows" not in a.conventions.get("v_cigar", [])


def test_rows_that_drop_letters_still_settle_the_segments_they_keep_whole() -> None:
    # 7787's rows drop the V's 6-letter insertion; its D and J letters stand whole in them.
    _, result = audit_one(EXAMPLE, "SRR765688.7787")
    for field in ("d_cigar", "j_cigar"):
        assert outcome(result, field).startswith("convention"), field
    assert outcome(result, "j_germline_end") == "agree"
    assert outcome(result, "v_germline_end") == "not_derivable:rows_unusable"
