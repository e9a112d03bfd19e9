"""FASTA and FASTQ reads: the kind of an input by its content, chunks of whole records, and
each record checked on its own.

A record that cannot be read costs only itself: the reader moves on to the next record
start (`record_start`), so a FASTQ record without its '+' line, or a stray blank line,
leaves the records after it as they are. Lines may end in LF, CRLF or CR. Blank lines
between records are skipped.

Titles are UTF-8; a title that is not is read as Latin-1, where every byte is one
character: its `sequence_id` is written as UTF-8 text, and encoding it as Latin-1 gives
back the title's bytes. Sequences are checked byte by byte before any change of case, so
a letter outside the nucleotide codes (ß, ſ or any other non-ASCII letter) rejects its
record instead of being turned into ASCII letters.

A read longer than MAX_READ_LENGTH bases is rejected with the reason; a record that runs
past MAX_RECORD_BYTES is not held whole: its rest is skipped as it is read, and it is
rejected as too long.
"""

from __future__ import annotations

import os
import re
import sys
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import BinaryIO

from .inputs import GZIP_MAGIC, UTF8_BOM, Block, Chunk, TableReader, input_size, open_binary

# Longer reads are rejected: a rearranged receptor's transcript or contig is a few kilobases;
# past this a record is a stray genomic stretch, whose alignment only costs memory and time.
MAX_READ_LENGTH = 100_000
# Bytes a record may span before the reader stops holding it (a FASTQ record holds its
# bases twice, plus line endings and a title).
MAX_RECORD_BYTES = 2 * MAX_READ_LENGTH + (1 << 20)
_READ_SIZE = 1 << 16  # the least read from the stream at a time
_MAX_READ_SIZE = 1 << 24  # reads double up to this while no record start is found

_NOT_NUCLEOTIDE = re.compile(rb"[^ACGTNRYKMSWBDHVacgtnrykmswbdhv]")
_NUCLEOTIDES = frozenset("ACGTNRYKMSWBDHVacgtnrykmswbdhv")
_NOT_NUCLEOTIDE_TEXT = re.compile(_NOT_NUCLEOTIDE.pattern.decode("ascii"))
_SPACE = " \t\n\r\x0b\x0c"  # what bytes.strip() strips from a record's line
_LINE_END = re.compile(rb"[\r\n]")
_TITLE = {
    False: re.compile(rb"(?<![^\r\n])>"),  # '>' at a line's start
    True: re.compile(rb"(?<![^\r\n])@"),
}
Failure = tuple[int, str, str]  # line, sequence_id, reason


# --- input kinds ---------------------------------------------------------------------------


def sniff(path: str, stream: BinaryIO | None = None) -> str:
    """'fasta', 'fastq' or 'table', from the first bytes of the (decompressed) content;
    'empty' for no content at all; 'unknown' for a named pipe or device, whose start
    cannot be read twice.

    Reads nothing from standard input: its first bytes are peeked at, and a gzip
    stream's start is inflated from a copy. `stream`: the input already open (a pipe),
    peeked at likewise."""
    import zlib

    if stream is None and path != "-" and input_size(path) is None and os.path.exists(path):
        return "unknown"  # a pipe (<(zcat ...)): reading its start would consume it
    if stream is not None or path == "-":
        peekable = stream if stream is not None else sys.stdin.buffer
        head = peekable.peek(4096)[:4096]  # type: ignore[union-attr]
        if head[:2] == GZIP_MAGIC:
            try:
                head = zlib.decompressobj(31).decompress(head, 16)
            except zlib.error:
                return "table"  # let the reader word the error
    else:
        stream, raw = open_binary(path)
        try:
            head = stream.read(16)
        except (OSError, EOFError, zlib.error):
            return "table"
        finally:
            stream.close()
            raw.close()
    return "empty" if not head.strip() and len(head) < 16 else kind_of(head)


def kind_of(head: bytes) -> str:
    """'fasta', 'fastq' or 'table', from the first bytes of a file's (decompressed) content;
    the cluster path reads them through its own filesystems. A first line of nucleotide
    letters alone is FASTA that lacks its first title (the reader rejects those lines)."""
    text = head.removeprefix(UTF8_BOM).lstrip()
    if text[:1] == b">":
        return "fasta"
    if text[:1] == b"@":
        return "fastq"
    first = _LINE_END.split(text, 1)[0]
    if first and not _NOT_NUCLEOTIDE.search(first):
        return "fasta"
    return "table"


# --- record starts -------------------------------------------------------------------------


Buffer = bytes | bytearray


def _next_line(data: Buffer, at: int) -> int:
    """The offset of the line after the one at `at`; -1 if that line has no ending in data."""
    m = _LINE_END.search(data, at)
    if m is None:
        return -1
    end = m.start()
    if data[end : end + 2] == b"\r\n":
        return end + 2
    if data[end] == 13 and end + 1 == len(data):
        return -1  # a CR at the end: its LF may follow
    return end + 1


def _fastq_shape(data: Buffer, at: int) -> bool | None:
    """Whether the '@' line at `at` begins a FASTQ record (a line, a '+' line, and a quality
    line as long as the second); None if data ends before that is known."""
    seq = _next_line(data, at)
    plus = _next_line(data, seq) if seq >= 0 else -1
    qual = _next_line(data, plus) if plus >= 0 else -1
    end = _next_line(data, qual) if qual >= 0 else -1
    if end < 0:
        return None
    if data[plus : plus + 1] != b"+":
        return False
    return len(data[seq:plus].rstrip()) == len(data[qual:end].rstrip())


def _line_before(data: Buffer, at: int) -> int:
    """The start of the line before the line at `at` (a line start after 0)."""
    end = at - 2 if data[at - 2 : at] == b"\r\n" else at - 1
    return max(data.rfind(b"\n", 0, end), data.rfind(b"\r", 0, end)) + 1


def _inside_record(data: Buffer, at: int) -> bool:
    """Whether one of the three lines before `at` could begin a FASTQ record that holds
    `at` (they are those data holds): then `at` is no sure start, whatever its shape."""
    for _ in range(3):
        if at <= 0:
            return False
        at = _line_before(data, at)
        if data[at : at + 1] == b"@" and _fastq_shape(data, at):
            return True
    return False


def _find_start(data: Buffer, pos: int, fastq: bool) -> tuple[int, int]:
    """(the first record start at or after pos, or -1; where a later search must resume
    once more data has come: the first start that data ends too soon to confirm)."""
    title = _TITLE[fastq]
    while (m := title.search(data, max(pos, 0))) is not None:
        at = m.start()
        if not fastq:
            return at, at
        shape = _fastq_shape(data, at)
        if shape is None:
            return -1, at
        if shape and not _inside_record(data, at):
            return at, at
        pos = at + 1
    return -1, len(data)


def record_start(data: bytes, pos: int, fastq: bool) -> int:
    """The offset of the first record start in data at or after pos; -1 if there is none
    that data holds whole enough to tell.

    A record starts at the start of a line (pos itself only if a line starts there; lines
    end in LF, CRLF or CR) that begins with '>' (FASTA), or with '@' and is followed by a
    line, a line that begins with '+' and a line as long as the one after the '@' line
    (FASTQ: its four lines, each with its ending), where none of the three lines before
    it (those data holds) begins such a record. Those lines are what tell a title from a
    quality line that begins with '@': a chunk cut there is read as the whole input is.
    A start the lines before `data` would place inside a record is for the caller to
    rule out (data then begins at a record start, or a few lines earlier)."""
    return _find_start(data, pos, fastq)[0]


# --- reading records -----------------------------------------------------------------------


def _endings(data: Buffer) -> int:
    return data.count(b"\n") + data.count(b"\r") - data.count(b"\r\n")


def count_lines(data: Buffer) -> int:
    """Lines in data, ended by LF, CRLF or CR; a last line without an ending counts."""
    return _endings(data) + (1 if data and data[-1:] not in (b"\n", b"\r") else 0)


@dataclass
class Records(Chunk):
    """A chunk of whole FASTA or FASTQ records as read: `data` from physical line `first`,
    and the records the reader already rejected, too long to hold (`lines` stays empty)."""

    data: bytes = b""
    rejected: list[Failure] = field(default_factory=list)


@dataclass
class RecordsBlock(Block):
    """Whole records of a reads file, decoded record by record where they are read."""

    rejected: list[Failure] = field(default_factory=list)

    def decode(self) -> Chunk:
        return Records(self.first, [], self.data, self.rejected)


class ReadsReader(TableReader):
    """FASTA or FASTQ records in chunks of whole records; the kind comes from the content.

    A chunk ends before a record start (`record_start`), so that no record is split
    between two chunks (and two worker processes). Each byte is looked at a bounded
    number of times, whatever the lines' lengths."""

    def __init__(self, path: str, fastq: bool | None = None) -> None:
        from .inputs import display_name

        self.path = path
        self.name = display_name(path)
        self.size = input_size(path)
        self._stream, self._raw = open_binary(path)
        self.line = 0
        self.header = ["sequence_id", "sequence"]
        if fastq is None:  # the kind as sniff() tells it, when the caller has not
            fastq = sniff(path) == "fastq" if path != "-" else False
        self.fastq = fastq

    @classmethod
    def of_stream(cls, stream: BinaryIO, name: str, fastq: bool, line: int = 0) -> ReadsReader:
        """A reader of records from an open binary stream (a cluster's block of a file, or a
        file of another filesystem) whose first line is physical line `line + 1`; the
        caller closes the stream."""
        reader = cls.__new__(cls)
        reader.path = reader.name = name
        reader.size = None
        reader._stream = reader._raw = stream
        reader.line = line
        reader.header = ["sequence_id", "sequence"]
        reader.fastq = fastq
        return reader

    def _read(self, size: int) -> bytes:
        from .inputs import read_errors

        with read_errors(self.name, self.line + 1):
            return self._stream.read(size)

    def blocks(self, size: int) -> Iterator[Block]:
        hint = max(1, size) * 512
        buf = bytearray()
        resume = 0  # where the search for the next cut goes on, once more is read
        want = _READ_SIZE
        while True:
            while (found := _find_start(buf, max(resume, hint), self.fastq))[0] > 0:
                yield self._block(bytes(buf[: found[0]]))
                del buf[: found[0]]
                resume, want = 0, _READ_SIZE
            resume = found[1]
            if len(buf) > hint + MAX_RECORD_BYTES:
                yield from self._too_long(buf)
                resume = 0
            data = self._read(max(want, hint))
            if not data:
                break
            buf += data
            want = min(2 * want, _MAX_READ_SIZE)
        if buf:
            yield self._block(bytes(buf))

    def _block(self, data: bytes) -> RecordsBlock:
        block = RecordsBlock(self.name, self.line + 1, count_lines(data), data)
        self.line += block.count
        return block

    def _too_long(self, buf: bytearray) -> Iterator[RecordsBlock]:
        """The records before a record too long to hold, then that record, rejected; buf is
        left holding what follows it."""
        last = 0  # the long record's start: the last in buf, or one data ends too soon to tell
        while True:
            at, resume = _find_start(buf, last + 1, self.fastq)
            if at <= 0:
                break
            last = at
        if resume < len(buf) and self.fastq:  # not the last record's own lines ('@' quality)
            end = last
            for _ in range(4 if last or buf[:1] == b"@" else 0):
                end = _next_line(buf, end) if end >= 0 else end
            resume = _find_start(buf, end, True)[1] if end > resume else resume
        last = resume if resume < len(buf) else last
        if last > 0:
            yield self._block(bytes(buf[:last]))
            del buf[:last]
        title = _LINE_END.split(bytes(buf[:4096]), 1)[0]
        sid = _title_id(title[1:]) if title[:1] in (b">", b"@") else ""
        first = self.line + 1
        lines = self._skip(buf)
        reason = f"a record of more than {MAX_RECORD_BYTES:,} bytes (reads are limited to "
        reason += f"{MAX_READ_LENGTH:,} bases)"
        yield RecordsBlock(self.name, first, lines, b"", [(first, sid, reason)])
        self.line += lines

    def _skip(self, buf: bytearray) -> int:
        """Drops buf's record, reading up to the next record start; its lines."""
        lines = 0
        resume = 1
        end = False  # the input's end: its last line is whole, ending or not
        while True:
            start, resume = _find_start(buf + b"\n" if end else buf, max(resume, 1), self.fastq)
            if start > 0:
                lines += _endings(buf[:start])
                del buf[:start]
                return lines
            if end:
                lines += count_lines(buf)
                buf.clear()
                return lines
            if len(buf) - resume > MAX_RECORD_BYTES:  # a start that would need too much
                resume += 1
                continue
            # keep the byte before the search's resume point: it tells a line's start
            cut = max(resume - 1, 0)
            if 0 < cut < len(buf) and buf[cut - 1] == 13 and buf[cut] == 10:
                cut -= 1  # a CRLF stays whole
            lines += _endings(buf[:cut])
            del buf[:cut]
            resume -= cut
            data = self._read(_MAX_READ_SIZE)
            buf += data
            end = not data


# --- records -------------------------------------------------------------------------------


@dataclass
class Read:
    line: int
    sid: str
    sequence: str  # upper case, nucleotide codes only
    extra: list[str] = field(default_factory=list)  # the values of the titles' columns


def _title_id(title: bytes) -> str:
    """A title's first word: UTF-8, else Latin-1 (each byte one character: no byte lost)."""
    words = title.split(maxsplit=1)
    return _text(words[0]) if words else ""


def _sequence(line: int, sid: str, seq: bytes, reads: list[Read], bad: list[Failure]) -> None:
    """A record's bases, checked (letters before any change of case), as a read or a failure."""
    if not seq:
        bad.append((line, sid, "empty sequence"))
    elif len(seq) > MAX_READ_LENGTH:
        bad.append(
            (line, sid, f"a read of {len(seq):,} bases: reads are limited to {MAX_READ_LENGTH:,}")
        )
    elif _NOT_NUCLEOTIDE.search(seq):
        letters = sorted(set(_text(seq)) - _NUCLEOTIDES)[:3]
        bad.append((line, sid, f"not a nucleotide sequence: {letters}"))
    else:
        reads.append(Read(line, sid, seq.upper().decode("ascii")))


def read_bases(text: str) -> str | None:
    """A sequence given as text, read as a record's bases are: its ends stripped, its letters
    checked before any change of case; upper case, or None where a record would be refused."""
    seq = text.strip(_SPACE)
    if not seq or len(seq) > MAX_READ_LENGTH or _NOT_NUCLEOTIDE_TEXT.search(seq):
        return None
    return seq.upper()


def _text(data: bytes) -> str:
    """Bytes as text: UTF-8, else Latin-1 (each byte one character: no byte lost)."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def _lines(chunk: Chunk) -> list[bytes]:
    """The chunk's lines as bytes, without line endings (LF, CRLF or CR)."""
    if isinstance(chunk, Records):
        data = chunk.data
    else:  # lines a caller decoded already
        data = "\n".join(chunk.lines).encode("utf-8", "surrogateescape")
    if chunk.first == 1:
        data = data.removeprefix(UTF8_BOM)
    if b"\r" in data:
        data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    lines = data.split(b"\n")
    if lines and not lines[-1]:
        lines.pop()
    return lines


def parse_records(chunk: Chunk, fastq: bool) -> tuple[list[Read], list[Failure]]:
    """The chunk's reads and its records that cannot be read (line, id, reason): every
    record is one or the other."""
    lines = _lines(chunk)
    reads: list[Read] = []
    bad: list[Failure] = list(chunk.rejected) if isinstance(chunk, Records) else []
    if fastq:
        _fastq(lines, chunk.first, reads, bad)
    else:
        _fasta(lines, chunk.first, reads, bad)
    return reads, bad


def _fasta(lines: list[bytes], first: int, reads: list[Read], bad: list[Failure]) -> None:
    title: bytes | None = None
    parts: list[bytes] = []
    start = first
    for i, text in enumerate([*lines, b">"]):
        if text[:1] == b">":
            if title is not None:
                _sequence(start, _title_id(title), b"".join(parts), reads, bad)
            elif any(parts):
                bad.append((first, "", "sequence before the first '>' title"))
            title, parts, start = text[1:], [], first + i
        elif stripped := text.strip():
            parts.append(stripped)


def _fastq_at(lines: list[bytes], i: int) -> bool:
    """Whether line i begins a FASTQ record: '@', a line, '+', a quality as long as the second."""
    return (
        i + 3 < len(lines)
        and lines[i][:1] == b"@"
        and lines[i + 2][:1] == b"+"
        and len(lines[i + 1].rstrip()) == len(lines[i + 3].rstrip())
    )


def _fastq_fault(lines: list[bytes], i: int) -> str:
    # The '+' line is looked at before the end: a chunk that ends after a record's third
    # line, at the next record's start, then says what the whole input says.
    if lines[i][:1] != b"@":
        return "not a FASTQ record: no '@' title"
    if i + 2 < len(lines) and lines[i + 2][:1] != b"+":
        return "not a four-line FASTQ record: no '+' line"
    if i + 3 >= len(lines):
        return "not a four-line FASTQ record: the input ends"
    return "sequence and quality differ in length"


def _fastq(lines: list[bytes], first: int, reads: list[Read], bad: list[Failure]) -> None:
    i, n = 0, len(lines)
    while i < n:
        text = lines[i]
        if not text.strip():
            i += 1  # a blank line between records
        elif _fastq_at(lines, i):
            _sequence(first + i, _title_id(text[1:]), lines[i + 1].strip(), reads, bad)
            i += 4
        else:
            sid = _title_id(text[1:]) if text[:1] == b"@" else ""
            bad.append((first + i, sid, _fastq_fault(lines, i)))
            i += 1
            while i < n and not _fastq_at(lines, i):
                i += 1
