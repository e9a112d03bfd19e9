"""`velm-markup audit` on rows whose alignment rows are not one alignment: germline rows
that hold the genes whole from the V's leader (single-cell files), and, with a germline
set, rows the file's rows cannot settle at all, re-aligned by the reads path.

The leader rows are the real excerpt tests/data/airr/cellranger-mouse-bcr.tsv (see its
README), with one field changed where a case needs it.
"""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from test_audit import DATA, GOOD, TRA, TRA_ID, audit, audit_one, record, row, table
from test_audit_findings import outcome, velm

from testkit.germline_sets import write_germline
from velm_markup.audit import AuditJob, summary_json, summary_table
from velm_markup.audit.realigned import Realigner
from velm_markup.cli import OK
from velm_markup.germline import Germline, load_germline
from velm_markup.inputs import Chunk
from velm_markup.records import ChunkResult

CELLRANGER = "cellranger-mouse-bcr.tsv"
LIGHT = "AAACCTGCAAGCGCTC-1_contig_1"  # V and J overlap by six letters
UTR = "AAACCTGCAAGCGCTC-1_contig_2"  # the germline row starts 27 letters before the leader
LATE_J = "AAGCCGCCAACACCCG-1_contig_1"  # the J alignment starts after the J's Phe codon
WITH_D = "ACACCAATCAGGCCCA-1_contig_2"

# --------------------------------------------------------------------------
# Germline rows from the V's leader
# --------------------------------------------------------------------------


def test_leader_rows_are_a_file_finding_and_every_row_gets_its_v_cigar_checked() -> None:
    header, lines = table(CELLRANGER)
    _, result = audit(header, ["\t".join(f) for f in lines])
    rows = len(lines)
    (finding,) = summary_json(result.tally)["file_findings"]
    assert finding["finding"] == "germline_from_leader" and finding["rows"] == rows
    assert finding["example"].startswith(f"{LIGHT}: germline_alignment of 705 letters")
    assert result.report[0][:4] == (1, "", "(file)", "germline_from_leader")
    assert "#unusable\trows_length_differ" not in result.tally
    fields = summary_json(result.tally)["fields"]
    for field in ("v_cigar", "j_cigar", "junction_aa"):
        assert fields[field]["agree"] == rows, field
    # LATE_J's codon is among the J's germline letters before its alignment.
    for field in ("junction", "productive"):
        assert fields[field]["agree"] == rows, field
    assert fields["v_identity"]["filled"] == rows
    assert result.report[1:] == []  # no false alarm


@pytest.mark.parametrize("sid", [LIGHT, UTR, LATE_J, WITH_D])
def test_a_leader_row_is_read_segment_by_segment(sid: str) -> None:
    job, result = audit_one(CELLRANGER, sid)
    got = record(job, result)
    # Cell Ranger's V runs from the leader's start codon: identities of real contigs.
    assert 0.9 <= float(got["v_identity"]) <= 1.0
    assert outcome(result, "productive") == "agree"
    assert got["vj_in_frame"] == "T" and got["stop_codon"] == "F"
    assert got["cdr3"] == got["junction"][3:-3]
    if sid == WITH_D:
        assert outcome(result, "d_cigar") == "agree"


@pytest.mark.parametrize(
    ("changes", "field", "kind"),
    [
        ({"productive": "F"}, "productive", "productive"),
        # the junction written one codon late: it no longer starts at the V's Cys codon
        ({"junction": "CTACAGTATGATAATCTGTGGACGTTCGGT"}, "junction", "junction_start"),
        # a CIGAR one letter longer than its coordinates
        ({"v_cigar": "37S348M114S"}, "v_cigar", "cigar_query_length"),
    ],
)
def test_a_leader_row_that_contradicts_itself_is_reported(
    changes: dict[str, str], field: str, kind: str
) -> None:
    _, result = audit_one(CELLRANGER, LIGHT, **changes)
    assert (field, kind) in [r[2:4] for r in result.report]


def test_a_longer_germline_row_that_is_not_from_a_leader_stays_unusable() -> None:
    header, line = row(CELLRANGER, LIGHT)
    rec = dict(zip(header, line.split("\t"), strict=True))
    # The germline row without its start codon's first letter: no leader to read from.
    _, result = audit_one(
        CELLRANGER, LIGHT, germline_alignment=rec["germline_alignment"].replace("ATG", "TTG", 1)
    )
    assert [r[2:4] for r in result.report] == [("germline_alignment", "rows_length_differ")]
    assert outcome(result, "v_cigar") == "not_derivable:rows_unusable"


# --------------------------------------------------------------------------
# With a germline set: rows the file's rows cannot settle, re-aligned
# --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def germline_files(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    """tcrdist3's human IGH and TRA alleles (the excerpts' loci), as IMGT-style FASTA."""
    paths = write_germline(tmp_path_factory.mktemp("germline"), "human", ("IGH", "TRA"))
    return [str(p) for p in paths.values()]


@pytest.fixture(scope="module")
def germline(germline_files: list[str]) -> Germline:
    return load_germline(germline_files)


def realigned(result: ChunkResult, field: str) -> dict[str, int]:
    found: dict[str, int] = summary_json(result.tally)["fields"][field].get("realigned_as", {})
    return found


def test_rows_without_alignment_rows_are_realigned_and_compared(germline: Germline) -> None:
    header, lines = table(GOOD)  # no alignment rows: nothing settles calls or junctions
    job = AuditJob(germline=germline)
    job.bind("test", header)
    result = job.process(Chunk(2, ["\t".join(f) for f in lines]))
    rows = len(lines)
    # The file calls IGHV4-31*03 and IGHJ4*02, junctions its own; the reads path ties
    # IGHV4-31*03 with an identical allele and finds the same junctions.
    for field in ("v_call", "j_call", "junction", "productive"):
        assert realigned(result, field) == {"agree": rows}, field
    fields = summary_json(result.tally)["fields"]
    assert fields["junction"]["realigned"] == rows and fields["junction"]["not_derivable"] == 0
    # What the rows did settle keeps its outcome: the file's 0-based CIGAR clips.
    assert fields["v_cigar"]["contradict"] == rows
    assert "re-aligned" in summary_table(result.tally)


def test_a_strand_contradiction_is_realigned(germline: Germline) -> None:
    header, line = row(TRA, TRA_ID, rev_comp="T")
    job = AuditJob(germline=germline)
    job.bind("test", header)
    result = job.process(Chunk(2, [line]))
    assert ("rev_comp", "strand_contradicts_rev_comp") in [r[2:4] for r in result.report]
    # The reads path reads `sequence` forward: the file's rev_comp differs. scirpy's test
    # row is an IGH rearrangement with its genes renamed TRA...: TRAV3-49 is no gene of the
    # set, and TRAJ3 is one, but not this row's J (IGHJ3).
    assert [r[2:6] for r in result.report if r[3].startswith("realigned")] == [
        ("rev_comp", "realigned_differs", "T", "F"),
        ("j_call", "realigned_differs", "TRAJ3*02", "IGHJ3*02"),
    ]
    assert realigned(result, "v_call") == {"not in germline set": 1}
    assert realigned(result, "junction") == {"agree": 1}


def test_rows_that_settle_themselves_are_not_realigned(germline: Germline) -> None:
    header, line = row(TRA, TRA_ID)
    job = AuditJob(germline=germline)
    job.bind("test", header)
    result = job.process(Chunk(2, [line]))
    assert not [k for k in result.tally if "realigned" in k]
    assert "re-aligned" not in summary_table(result.tally)


@pytest.mark.parametrize(
    ("have", "ours", "how"),
    [
        ("IGHV4-31*03", "IGHV4-30-4*09,IGHV4-31*03", "agree"),  # a tie that holds it
        ("IGHV4-31*03,IGHV4-31*10", "IGHV4-31*10", "agree"),
        ("IGHV4-31*01", "IGHV4-31*03", "gene agrees"),
        ("IGHV4-31", "IGHV4-31*03", "agree"),  # the file names genes only
        ("IGHV3-23*01", "IGHV4-31*03", "differs"),
        ("IGKV19-93", "IGHV4-31*03", "not in germline set"),  # no IGK in the set
        ("", "IGHV4-31*03", "no file value"),
        ("IGHV4-31*03", "", "not found"),
    ],
)
def test_calls_are_compared_tie_aware(germline: Germline, have: str, ours: str, how: str) -> None:
    assert Realigner(germline).compare("v_call", have, ours) == how


@pytest.mark.command
def test_command_with_a_germline_set(tmp_path: Path, germline_files: list[str]) -> None:
    out, summary = tmp_path / "out.tsv", tmp_path / "summary.json"
    src = DATA / GOOD
    run = velm(
        "audit", src, "-o", out, "--overwrite", "--summary-json", summary, "--germline",
        *germline_files,
    )  # fmt: skip
    assert run.returncode == OK, run.stderr
    assert "germline set:" in run.stderr and "re-aligned" in run.stderr
    fields = json.loads(summary.read_text())["fields"]
    assert fields["v_call"]["realigned"] == fields["junction"]["realigned"] == 3
    # --overwrite writes the row's own findings only, never the re-aligned answer.
    _, lines = table(GOOD)
    header = (DATA / GOOD).read_text().splitlines()[0].split("\t")
    written = [dict(zip(header, r.split("\t"), strict=False)) for r in
               out.read_text().splitlines()[1:]]  # fmt: skip
    for before, after in zip(lines, written, strict=True):
        for field in ("rev_comp", "v_call", "d_call", "j_call", "junction", "productive"):
            assert after[field] == before[header.index(field)]
