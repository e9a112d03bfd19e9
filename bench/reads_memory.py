"""Peak memory and time of the command on hostile reads inputs, against another install.

    python bench/reads_memory.py --other /path/to/venv/bin/python

Each case runs `velm-markup annotate` (`--jobs 1`) once with this interpreter's install
and once with the other one's: the peak resident memory of the whole command (its own
rusage, from wait4), its wall seconds and its exit status. The cases:

- a random read of 2 Mb (no V), on one line and wrapped at 60;
- a 2 Mb read between two different V alleles, whose k-mer votes stretch the V window
  over the whole read (the case that sent the aligner's traceback to gigabytes);
- the same at 100 kb, the longest read accepted;
- one FASTA record of 99,000 one-base lines, read with --chunk-rows 1;
- a germline set with a 20 kb constant gene, and reads that hold 300 bases of it or
  all of it.

Results go to stdout as Markdown.
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from testkit.germline_sets import write_germline  # noqa: E402
from velm_markup.germline import load_germline  # noqa: E402


def measure(python: str, args: list[str]) -> tuple[float, float, int]:
    """(peak RSS in MB, wall seconds, exit status) of one run of the command."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(
        [python, "-m", "velm_markup", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE
    )
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.stderr is not None
    proc.stderr.close()
    return usage.ru_maxrss / 1024, wall, proc.returncode  # ru_maxrss: KiB on Linux


def cases(folder: Path) -> list[tuple[str, list[str]]]:
    """(name, command arguments after the reads) of every case, their files written."""
    rng = random.Random(5)

    def rand(n: int) -> str:
        return "".join(rng.choices("ACGT", k=n))

    germline = [str(p) for p in write_germline(folder / "g", "human", ("IGH",)).values()]
    g = load_germline(germline)
    v1, v2 = g.by_name["IGHV3-23*01"].sequence, g.by_name["IGHV1-2*02"].sequence
    j = g.by_name["IGHJ4*02"].sequence
    big = rand(2_000_000)
    files = {
        "2 Mb read, one line": ">big\n" + big + "\n",
        "2 Mb read, 60 a line": ">big\n"
        + "\n".join(big[i : i + 60] for i in range(0, len(big), 60))
        + "\n",
        "2 Mb read between two V": f">vv\n{v1}{big}{v2}\n",
        "100 kb read between two V": f">vv\n{v1}{rand(98_000)}{v2}{j}\n",
        "99,000 one-base lines, --chunk-rows 1": ">one\n" + "\n".join(rand(99_000)) + "\n",
    }
    out: list[tuple[str, list[str]]] = []
    for i, (name, text) in enumerate(files.items()):
        path = folder / f"case{i}.fasta"
        path.write_text(text)
        extra = ["--chunk-rows", "1"] if "chunk-rows" in name else []
        out.append((name, [str(path), "--germline", *germline, *extra]))
    c = rand(20_000)
    (folder / "c20k.fasta").write_text(">IGHG9*01\n" + c + "\n")
    vdj = v1 + "GGGTATAGCAGC" + j
    reads = "".join(f">p{i}\n{vdj + c[:300]}\n" for i in range(20)) + f">all\n{vdj}{c}\n"
    (folder / "c20k_reads.fasta").write_text(reads)
    allele = [str(folder / "c20k_reads.fasta"), "--germline", *germline, str(folder / "c20k.fasta")]
    out.append(("20 kb C allele, 21 reads (one holds all of it)", allele))
    return out


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--other", required=True, help="the interpreter of the install to compare")
    args = p.parse_args()
    print("| case | this: peak MB | s | exit | other: peak MB | s | exit |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        for name, command in cases(folder):
            command = ["annotate", *command, "-q", "-o", str(folder / "out.tsv")]
            row = [name]
            for python in (sys.executable, args.other):
                mb, wall, status = measure(python, command)
                row += [f"{mb:,.0f}", f"{wall:.2f}", str(status)]
            print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
