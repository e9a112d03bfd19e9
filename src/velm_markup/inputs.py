"""Reading inputs: tables by path or stdin, gzip or plain, as numbered lines in chunks.

Every problem that makes an input unreadable as a whole (a missing file, a
truncated gzip stream, bytes that are not UTF-8, a missing header column, an
empty file) is raised as `InputError`, which names the file and the line. A
record that is merely wrong is the job's business, not this module's.
"""

from __future__ import annotations

import contextlib
import functools
import gzip
import inspect
import io
import os
import sys
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import BinaryIO

GZIP_MAGIC = b"\x1f\x8b"
# Other compressions' magic bytes: such a file is refused by name, not as text it is not.
OTHER_COMPRESSIONS = (
    (b"BZh", "bzip2", "bzcat"),
    (b"\x28\xb5\x2f\xfd", "zstd", "zstdcat"),
    (b"\xfd7zXZ\x00", "xz", "xzcat"),
    (b"PK\x03\x04", "zip", "unzip -p"),
)
# Some editors and spreadsheet programs begin a UTF-8 file with a byte-order mark; it is
# not part of the first column's name.
UTF8_BOM = b"\xef\xbb\xbf"


class InputError(Exception):
    """An input that cannot be read at all; the message names file and line."""

    def __init__(self, path: str, line: int | None, reason: str) -> None:
        where = f"{path}:{line}" if line else path
        super().__init__(f"{where}: {reason}")
        self.path, self.line, self.reason = path, line, reason

    def __reduce__(self) -> tuple[type[InputError], tuple[str, int | None, str]]:
        # Raised in worker processes too: it must cross back whole.
        return InputError, (self.path, self.line, self.reason)


def display_name(path: str) -> str:
    return "<stdin>" if path == "-" else path


def open_binary(path: str) -> tuple[BinaryIO, BinaryIO]:
    """(decoded stream, raw stream) of a path or '-'; gzip is recognised by its magic bytes.

    The raw stream is kept for progress: its position is the compressed bytes read.
    """
    name = display_name(path)
    try:
        raw: BinaryIO = sys.stdin.buffer if path == "-" else open(path, "rb")  # noqa: SIM115
    except OSError as exc:
        raise InputError(name, None, f"cannot open: {exc.strerror or exc}") from None
    return open_stream(raw, name)


def open_stream(raw: BinaryIO, name: str) -> tuple[BinaryIO, BinaryIO]:
    """(decoded stream, raw stream) of an open binary stream named `name`, as open_binary."""
    buffered = raw if isinstance(raw, io.BufferedReader) else io.BufferedReader(raw)  # type: ignore[type-var]
    try:
        head = buffered.peek(2)[:2]
    except OSError as exc:
        raise InputError(name, None, f"cannot read: {exc.strerror or exc}") from None
    if head == GZIP_MAGIC:
        return gzip.GzipFile(fileobj=buffered, mode="rb"), buffered  # type: ignore[return-value]
    _refuse_other_compressions(name, buffered.peek(10)[:10])
    return buffered, buffered


def _refuse_other_compressions(name: str, head: bytes) -> None:
    for magic, kind, tool in OTHER_COMPRESSIONS:
        # bzip2's magic is followed by a block size digit and its block marker
        if head.startswith(magic) and (kind != "bzip2" or head[4:10] == b"1AY&SY"):
            raise InputError(
                name,
                None,
                f"{kind}-compressed: only gzip is read; decompress it first, e.g. "
                f"'{tool} {name} | velm-markup ... -'",
            )


def input_size(path: str) -> int | None:
    """Bytes on disk of a regular file, else None (stdin, pipes)."""
    if path == "-":
        return None
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_size if st.st_mode & 0o170000 == 0o100000 else None


@dataclass
class Chunk:
    """Consecutive data lines of one table: `lines[i]` is physical line `first + i`."""

    first: int
    lines: list[str]


@dataclass
class Block:
    """Whole lines of a table as read from the file, not yet decoded: `count` lines from
    physical line `first` on. Parallel runs send blocks to the workers, which decode them."""

    source: str
    first: int
    count: int
    data: bytes

    def decode(self) -> Chunk:
        """The block's lines as text, without line endings; a line that is not UTF-8 is an
        InputError naming it."""
        try:
            text = self.data.decode("utf-8")
        except UnicodeDecodeError:
            for i, line in enumerate(self.data.split(b"\n")):
                try:
                    line.decode("utf-8")
                except UnicodeDecodeError as exc:
                    raise InputError(
                        self.source,
                        self.first + i,
                        f"not UTF-8 text (byte 0x{line[exc.start]:02x} at column {exc.start + 1})",
                    ) from None
            raise
        lines = text.split("\n")
        if lines[-1] == "":
            lines.pop()
        if "\r" in text:
            lines = [s[:-1] if s.endswith("\r") else s for s in lines]
        return Chunk(self.first, lines)


class TableReader:
    """A TAB-separated table with a header line, read as chunks of numbered lines.

    Lines are decoded one at a time so a UTF-8 error names its line. Line
    endings (LF or CRLF) are removed; blank lines are kept in the chunks so
    line numbers stay exact, and the job skips them.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.name = display_name(path)
        self.size = input_size(path)
        self._stream, self._raw = open_binary(path)
        self._read_header()

    @classmethod
    def of_pipe(cls, raw: BinaryIO, name: str) -> TableReader:
        """A table read from an open binary stream (a pipe whose start was peeked at)."""
        reader = cls.__new__(cls)
        reader.path = reader.name = name
        reader.size = None
        reader._stream, reader._raw = open_stream(raw, name)
        reader._read_header()
        return reader

    def _read_header(self) -> None:
        self.line = 0
        try:
            first = read_lines(self._stream, self.name, 1, 1)[0]
            if not first:
                raise InputError(self.name, None, "empty file: no header line")
            self.header = header_fields(self.name, first)
        except BaseException:
            self.close()
            raise
        self.line = 1

    def position(self) -> int:
        """Bytes of the input consumed so far (compressed bytes for gzip)."""
        try:
            return self._raw.tell()
        except (OSError, ValueError):
            return 0

    def blocks(self, size: int) -> Iterator[Block]:
        """The remaining lines, undecoded, in blocks of about `size` lines (whole lines)."""
        while raw := read_lines(self._stream, self.name, self.line + 1, size * 512):
            yield Block(self.name, self.line + 1, len(raw), b"".join(raw))
            self.line += len(raw)

    def chunks(self, size: int) -> Iterator[Chunk]:
        """The remaining lines in chunks of about `size` lines (whole lines, never split)."""
        for block in self.blocks(size):
            yield block.decode()

    def close(self) -> None:
        if self._raw is not sys.stdin.buffer:
            self._stream.close()
            self._raw.close()

    def __enter__(self) -> TableReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


@contextlib.contextmanager
def read_errors(name: str, line: int | None) -> Iterator[None]:
    """Every way reading an input can fail (a truncated or corrupt gzip stream, an I/O
    error), as an InputError naming the input and `line`."""
    try:
        yield
    except EOFError:
        raise InputError(
            name, line, "truncated gzip stream: the file ends before its end marker"
        ) from None
    except (gzip.BadGzipFile, zlib.error) as exc:
        raise InputError(name, line, f"corrupt gzip data: {exc}") from None
    except OSError as exc:
        raise InputError(name, line, f"cannot read: {exc.strerror or exc}") from None


def read_lines(stream: BinaryIO, name: str, line: int, hint: int) -> list[bytes]:
    """Whole lines from a binary stream, about `hint` bytes of them (one line for a hint of
    1); a read that fails is an InputError at `line`, the first line it would have read."""
    with read_errors(name, line):
        if hint <= 1:
            return [stream.readline()]
        if _takes_hint(type(stream).readlines):
            return stream.readlines(hint)
        lines: list[bytes] = []
        size = 0
        while size < hint and (text := stream.readline()):
            lines.append(text)
            size += len(text)
        return lines


@functools.cache
def _takes_hint(readlines: Callable[..., list[bytes]]) -> bool:
    """Whether a stream type's readlines takes a size hint: io's and gzip's do, the
    buffered files of fsspec's object stores do not."""
    try:
        return len(inspect.signature(readlines).parameters) > 1
    except (TypeError, ValueError):  # no signature to read: io's own, which take one
        return True


def header_fields(name: str, line: bytes) -> list[str]:
    """The column names of a table's first line, a UTF-8 byte-order mark skipped."""
    return Block(name, 1, 1, line.removeprefix(UTF8_BOM)).decode().lines[0].split("\t")


def require_columns(name: str, header: list[str], required: tuple[str, ...]) -> dict[str, int]:
    """Index of each required column in the header; a missing one is an InputError on line 1."""
    index: dict[str, int] = {}
    for i, col in enumerate(header):
        index.setdefault(col, i)
    missing = [c for c in required if c not in index]
    if missing:
        raise InputError(
            name,
            1,
            "missing header column" + ("s " if len(missing) > 1 else " ") + ", ".join(missing),
        )
    return index


def read_table(path: str, required: tuple[str, ...]) -> list[dict[str, str]]:
    """A small table read whole (reference data), as one dict per non-blank line."""
    with TableReader(path) as reader:
        require_columns(reader.name, reader.header, required)
        rows = []
        for chunk in reader.chunks(4096):
            for i, line in enumerate(chunk.lines):
                if not line.strip():
                    continue
                fields = line.split("\t")
                if len(fields) != len(reader.header):
                    raise InputError(
                        reader.name,
                        chunk.first + i,
                        f"{len(fields)} fields, the header has {len(reader.header)}",
                    )
                rows.append(dict(zip(reader.header, fields, strict=False)))
        return rows


def read_fasta(path: str, titles: bool = False) -> list[tuple[str, str]]:
    """(name, sequence) entries of a FASTA file; the name is the first word of its title,
    or the whole title when titles is set."""
    entries: list[tuple[str, list[str]]] = []
    name = display_name(path)
    stream, _ = open_binary(path)
    with stream:
        for lineno, raw in enumerate(_lines(stream, name), 1):
            try:
                line = raw.decode("utf-8").strip()
            except UnicodeDecodeError:
                raise InputError(name, lineno, "not UTF-8 text") from None
            if line.startswith(">"):
                title = line[1:].split()
                if not title:
                    raise InputError(name, lineno, "a FASTA title without a name")
                entries.append((line[1:].strip() if titles else title[0], []))
            elif line:
                if not entries:
                    raise InputError(name, lineno, "sequence before the first '>' title")
                entries[-1][1].append(line)
    if not entries:
        raise InputError(name, None, "empty file: no FASTA entry")
    return [(n, "".join(parts)) for n, parts in entries]


def _lines(stream: BinaryIO, name: str) -> Iterator[bytes]:
    with read_errors(name, None):
        first = True
        for line in stream:
            yield line.removeprefix(UTF8_BOM) if first else line
            first = False
