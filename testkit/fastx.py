"""A plain-Python reference of how a FASTA or FASTQ input divides into records.

Written from the rule, whole-file, line by line: lines end in LF, CRLF or CR; a UTF-8
byte-order mark before the first line is not part of it.
- FASTA: every line that begins with '>' begins a record; non-blank lines before the
  first such line are one more record, a rejected one.
- FASTQ: blank lines between records are skipped. A record is four lines: one that
  begins with '@', the sequence, one that begins with '+', and a quality line as long as
  the sequence (trailing whitespace aside). Lines that do not begin one are a rejected
  record, up to the next line that does.
A record is "well formed" when its shape is; its letters are checked later.
"""

from __future__ import annotations

import re
from dataclasses import dataclass


@dataclass
class Record:
    line: int  # 1-based physical line of its first line
    well_formed: bool
    title: bytes  # after '>' or '@'; empty for the lines before the first title
    sequence: bytes


def lines_of(data: bytes) -> list[bytes]:
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    lines = re.split(rb"\r\n|\r|\n", data)
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def fasta_records(data: bytes) -> list[Record]:
    out: list[Record] = []
    lead = False
    for n, line in enumerate(lines_of(data), 1):
        if line.startswith(b">"):
            out.append(Record(n, True, line[1:], b""))
        elif not out:
            lead = lead or bool(line.strip())
        else:
            out[-1].sequence += line.strip()
    if lead:
        out.insert(0, Record(1, False, b"", b""))
    return out


def _begins(lines: list[bytes], i: int) -> bool:
    if i + 3 >= len(lines):
        return False
    title, seq, plus, qual = lines[i : i + 4]
    return title[:1] == b"@" and plus[:1] == b"+" and len(seq.rstrip()) == len(qual.rstrip())


def fastq_records(data: bytes) -> list[Record]:
    lines = lines_of(data)
    out: list[Record] = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == b"":
            i += 1
        elif _begins(lines, i):
            out.append(Record(i + 1, True, lines[i][1:], lines[i + 1].strip()))
            i += 4
        else:
            out.append(Record(i + 1, False, lines[i][1:], b""))
            i += 1
            while i < len(lines) and not _begins(lines, i):
                i += 1
    return out


def records(data: bytes, fastq: bool) -> list[Record]:
    return fastq_records(data) if fastq else fasta_records(data)
