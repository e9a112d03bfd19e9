"""Filesystems of a run's inputs and outputs, and the globs that name inputs."""

from __future__ import annotations

import functools
import io
import os
from collections.abc import Sequence
from typing import Any, BinaryIO, cast

from ..inputs import InputError
from .store import retrying

BLOCKSIZE = 64 * 2**20
MIN_BLOCKSIZE = 2**20
MANIFEST = "_SUCCESS"
STAGING_PREFIX = ".velm-markup-"
RUN_PREFIX = "run-"
PLAN = "plan.json"
_MAGIC = frozenset("*?[")
# Filesystems a cluster's workers cannot share an output through.
_NOT_SHARED = {"memory": "it lives in each process's memory", "http": "it is read-only",
               "https": "it is read-only"}  # fmt: skip


def _is_local(fs: Any) -> bool:
    protocols = fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)
    return "file" in protocols or "local" in protocols


def _url(fs: Any, path: str) -> str:
    """One form for every file a manifest names: an absolute path, or a full URL."""
    return path if _is_local(fs) else str(fs.unstrip_protocol(path))


def filesystem(url: str) -> tuple[Any, str]:
    """(fsspec filesystem, absolute path on it) of an output URL or path.

    Raises ValueError naming what is wrong: an unknown protocol, a filesystem
    package that is not installed, a filesystem workers cannot share.
    """
    import fsspec
    from fsspec.registry import known_implementations

    protocol = url.split("://", 1)[0] if "://" in url else "file"
    if protocol in _NOT_SHARED:
        raise ValueError(f"{url}: cannot hold a cluster's output: {_NOT_SHARED[protocol]}")
    try:
        fs, path = fsspec.core.url_to_fs(url)
    except ImportError:
        package = known_implementations.get(protocol, {}).get("class", protocol).split(".")[0]
        raise ValueError(
            f"{url}: writing {protocol}:// URLs needs the package {package!r} "
            f"(pip install {package}), on the client and on every worker"
        ) from None
    except ValueError as exc:
        raise ValueError(f"{url}: {exc}") from None
    if _is_local(fs):
        path = os.path.abspath(path)
    return fs, str(path).rstrip("/") or "/"


def _source_files(inputs: Sequence[str]) -> list[tuple[str, Any, str]]:
    """(name, filesystem, path) of every input file, globs expanded in name order."""
    import fsspec

    files = []
    for spec in inputs:
        try:
            fs, path = fsspec.core.url_to_fs(spec)
        except (ImportError, ValueError) as exc:
            raise InputError(spec, None, f"cannot open: {exc}") from None
        if _is_local(fs):
            path = os.path.abspath(path)
        if _MAGIC & set(spec):
            found = retrying(functools.partial(fs.glob, path, detail=True), f"{spec}: listing")
            paths = sorted(p for p, info in found.items() if info.get("type") != "directory")
            if not paths:
                raise InputError(spec, None, "no file matches")
        else:
            paths = [path]
        files += [(_url(fs, p), fs, p) for p in paths]
    return files


def _open_failed(name: str, exc: Exception) -> InputError:
    return InputError(name, None, f"cannot open: {getattr(exc, 'strerror', None) or exc}")


def _version(fs: Any, path: str) -> dict[str, Any]:
    """What tells a changed input: its size and its modification time (a local file) or the
    filesystem's key of its version (an object's ETag)."""
    if _is_local(fs):
        st = os.stat(path)
        return {"size": st.st_size, "version": st.st_mtime_ns}
    what = f"{_url(fs, path)}: size"
    return {"size": retrying(lambda: fs.size(path), what), "version": fs.ukey(path)}


def file_size(fs: Any, path: str, patience: float | None = None) -> int:
    """A file's size in bytes; an object store's asked again while its errors are transient."""
    if _is_local(fs):
        return os.path.getsize(path)
    return _object_size(fs, path, patience)


@functools.lru_cache(maxsize=1024)
def _object_size(fs: Any, path: str, patience: float | None) -> int:
    """An object's size, asked once per process: a worker reads many blocks of one object,
    and a run's inputs do not change under it (a resumed run checks they have not)."""
    return int(retrying(lambda: fs.size(path), f"{_url(fs, path)}: size", patience))


TAIL_READ = 2**20  # past a block's end: the rest of its last line or record, and some


class _Ranges(io.RawIOBase):
    """An object of a store read in ranged requests: `step` bytes at a time up to `end` (a
    block in one request), then small ones to finish its last line or record; each retried
    while the store's errors are transient. (A store's own file objects fetch and drop a
    large block per call when read line by line, and retry nothing.)"""

    def __init__(
        self, fs: Any, path: str, end: int | None, step: int, patience: float | None
    ) -> None:
        super().__init__()
        self._fs, self._path, self._patience = fs, path, patience
        self._size = file_size(fs, path, patience)
        self._end = self._size if end is None else min(end, self._size)
        self._step = max(step, 1)
        self._pos = self._start = 0
        self._data = b""

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._pos

    def seek(self, pos: int, whence: int = io.SEEK_SET) -> int:
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._pos, io.SEEK_END: self._size}[whence]
        self._pos = max(0, base + pos)
        return self._pos

    def readinto(self, buffer: Any) -> int:
        at = self._pos - self._start
        if not 0 <= at < len(self._data):
            self._fetch()
            at = 0
        n = min(len(buffer), len(self._data) - at)
        buffer[:n] = self._data[at : at + n]
        self._pos += n
        return n

    def _fetch(self) -> None:
        want = min(self._step, self._end - self._pos) if self._pos < self._end else TAIL_READ
        stop = min(self._pos + want, self._size)
        self._start, self._data = self._pos, b""
        if stop > self._pos:
            self._data = retrying(
                functools.partial(self._fs.cat_file, self._path, start=self._pos, end=stop),
                f"{_url(self._fs, self._path)}: read",
                self._patience,
            )


def open_input(
    fs: Any, path: str, end: int | None = None, step: int = 2**23, patience: float | None = None
) -> BinaryIO:
    """An input file to read from: a local one as it is; an object read through `_Ranges`, in
    requests of `step` bytes up to `end`, small ones past it."""
    if _is_local(fs):
        return cast(BinaryIO, fs.open(path, "rb"))
    return io.BufferedReader(_Ranges(fs, path, end, step, patience), buffer_size=2**20)
