"""Filesystems of a run's inputs and outputs, and the globs that name inputs."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

from ..inputs import InputError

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
            found = fs.glob(path, detail=True)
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
    return {"size": fs.size(path), "version": fs.ukey(path)}
