"""`velm-markup audit` on rows whose alignment rows are not one alignment: germline rows
that hold the genes whole from the V's leader (single-cell files), and, with a germline
set, rows the file's rows cannot settle at all, re-aligned by the reads path.

The leader rows are the real excerpt tests/data/airr/cellranger-mouse-bcr.tsv (see its
README), with one field changed where a case needs it.
"""

from __future__ import annotations

import pytest
from test_audit import audit, audit_one, record, row, table
from test_audit_findings import outcome

from velm_markup.audit import summary_json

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
    # The J codon is in the J's germline letters of every row but LATE_J's.
    for field in ("junction", "productive"):
        assert fields[field]["agree"] == rows - 1, field
    assert fields["v_identity"]["filled"] == rows
    assert result.report[1:] == []  # no false alarm


@pytest.mark.parametrize("sid", [LIGHT, UTR, WITH_D])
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
