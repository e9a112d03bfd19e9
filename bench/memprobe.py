"""Peak memory of one call, measured in a process of its own; prints JSON.

    python bench/memprobe.py format_rows {_markup|join|genexpr|csv} SEED
    python bench/memprobe.py merge_alignment WINDOW READS SEED

run.py starts one of these per row so that no row inherits another's heap.
"""

from __future__ import annotations

import json
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import contextlib

import pure  # noqa: E402
import workloads as w  # noqa: E402
from timing import peak_rss_growth  # noqa: E402

import _markup as m  # noqa: E402


def format_rows(impl: str, seed: int) -> dict:
    from run import csv_writer_rows

    records = w.airr_records(random.Random(seed), 10_000)
    fn = {
        "_markup": m.format_rows,
        "join": pure.format_rows_join,
        "genexpr": pure.format_rows_genexpr,
        "csv": csv_writer_rows,
    }[impl]
    peak, out = peak_rss_growth(lambda: fn(records, w.COLUMNS))
    return {"peak": peak, "output": len(out.encode())}


def merge_alignment(window: int, nreads: int, seed: int) -> dict:
    r = w.reads_over_scaffold(random.Random(seed), nreads, 150, window)

    def convert_only() -> None:
        # Refused after every argument is converted: qstarts is shorter than qalns.
        with contextlib.suppress(ValueError):
            m.merge_alignment(r.qalns, r.talns, [], r.tstarts, r.offsets, r.contig)

    convert, _ = peak_rss_growth(convert_only)
    whole, out = peak_rss_growth(lambda: m.merge_alignment(*r.args()))
    width = out[5] - out[4] + 1
    return {
        "window": width,
        "reads": nreads,
        "depth": sum(len(t) - t.count("-") for t in r.talns) / width,
        "call": whole,
        "convert": convert,
    }


def main() -> None:
    what = sys.argv[1]
    if what == "format_rows":
        res = format_rows(sys.argv[2], int(sys.argv[3]))
    elif what == "merge_alignment":
        res = merge_alignment(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        raise SystemExit(f"unknown probe {what}")
    print(json.dumps(res))


if __name__ == "__main__":
    main()
