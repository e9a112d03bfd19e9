"""Carry germline region annotations onto a query through a gapped alignment."""

import csv
from pathlib import Path

import _markup

DATA = Path(__file__).with_name("data")

# Query and germline rows of one gapped alignment; both start at position 1.
QALN = "ACGTAC-GGTACCATTGGCAT"
TALN = "ACGTACTGG--CCATAGGCAT"


def main() -> None:
    with open(DATA / "regions.tsv", newline="") as fh:
        regions = list(csv.DictReader(fh, delimiter="\t"))
    starts = [int(r["start"]) for r in regions]
    ends = [int(r["end"]) for r in regions]
    placed = _markup.transfer_regions(QALN, TALN, 1, 1, starts, ends)
    print("region\tgermline\tquery")
    for region, (qs, qe) in zip(regions, placed):
        print(f"{region['region']}\t{region['start']}..{region['end']}\t{qs}..{qe}")


if __name__ == "__main__":
    main()
