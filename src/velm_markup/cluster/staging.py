"""A run's staging area: made, committed (the parts in place, the manifest last) or abandoned."""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import json
import logging
import os
import posixpath
import shutil
import time
import uuid
from collections.abc import Sequence
from typing import Any

from ..outputs import AtomicFile, OutputError
from .files import MANIFEST, RUN_PREFIX, STAGING_PREFIX, _url
from .layout import Outputs, Place, _put
from .store import StoreUnavailable
from .worker import PartResult

log = logging.getLogger(__name__)


def _mkdir(path: str, created: list[str]) -> None:
    """Make a directory and its missing parents, remembering the ones made (to undo them)."""
    missing = []
    head = path
    while head and not os.path.isdir(head):
        missing.append(head)
        head = os.path.dirname(head)
    for d in reversed(missing):
        try:
            os.mkdir(d)
        except FileExistsError:
            continue
        except OSError as exc:
            raise OutputError(f"{d}: cannot create: {exc.strerror or exc}") from None
        created.append(d)


def prepare(out: Outputs, run: str | None = None) -> tuple[Outputs, list[str]]:
    """Make the output directories and the run's staging area (a fresh one unless `run` names
    an interrupted run's): (the layout, the local directories made)."""
    created: list[str] = []
    for place in out.places().values():
        if not place.local:
            continue
        if os.path.exists(place.path) and not os.path.isdir(place.path):
            raise OutputError(
                f"{place.path}: exists and is not a directory "
                "(with --cluster, -o names a directory)"
            )
        _mkdir(place.path, created)
    staged = dataclasses.replace(out, run=run or uuid.uuid4().hex[:12])
    if out.directory.local:
        for kind, place in staged.places().items():
            if place.local:
                _mkdir(os.path.join(staged.staging, kind), created)
        _mkdir(os.path.join(staged.staging, "done"), created)
    return staged, created


def _remove_tree(path: str, patience: float = 60.0) -> None:
    """Remove a directory tree, again and again while tasks still finishing add to it.

    A cancelled task runs on to its end: it renames its files (a removal can
    then miss a file or fail on a directory no longer empty) until the staging
    directory is gone, after which its writes fail.
    """
    deadline = time.monotonic() + patience
    while True:
        shutil.rmtree(path, ignore_errors=True)
        if not os.path.lexists(path):
            return
        if time.monotonic() > deadline:
            log.warning("%s: could not be removed; remove it by hand", path)
            return
        time.sleep(0.05)


def _remove(place: Place, path: str) -> None:
    """A run's staging area or object prefix, gone (whatever is missing already is fine).

    Raises StoreUnavailable when an object store keeps failing.
    """
    if place.local:
        _remove_tree(path)
        return
    try:
        place.call(lambda: place.fs.rm(path, recursive=True), f"{_url(place.fs, path)}: removal")
    except FileNotFoundError:
        pass
    except OSError as exc:
        log.warning("%s: could not be removed (%s); remove it by hand", _url(place.fs, path), exc)


def abandon(out: Outputs, created: Sequence[str]) -> None:
    """Undo a failed run: its staging area and parts go, and every directory it made, if empty.

    The done records go first and the plan last: a removal cut short (StoreUnavailable
    from an object store that stopped answering) leaves a run that --resume can finish,
    every done record left with its files.
    """
    if out.run:
        _remove(out.directory, out.directory.join(STAGING_PREFIX + out.run, "done"))
        for place in out.places().values():
            if not place.local:
                _remove(place, place.join(RUN_PREFIX + out.run))
        _remove(out.directory, out.staging)
    for d in reversed(created):
        with contextlib.suppress(OSError):
            os.rmdir(d)


def _move(src: str, dst: str) -> None:
    try:
        os.replace(src, dst)
    except OSError as exc:
        if exc.errno != 18:  # EXDEV: another filesystem; copy under a temporary name, then rename
            raise OutputError(f"{dst}: cannot write: {exc.strerror or exc}") from None
        tmp = AtomicFile(dst)
        try:
            with open(src, "rb") as fh:
                shutil.copyfileobj(fh, tmp.fh)
        except OSError as exc2:
            tmp.abort()
            raise OutputError(f"{dst}: cannot write: {exc2.strerror or exc2}") from None
        tmp.commit()
        os.unlink(src)


def _resolve(place: Place, name: str) -> str:
    """A manifest's file name (relative to the output directory, or absolute) as a path."""
    if "://" in name:
        return str(place.fs._strip_protocol(name))
    return place.join(name) if not os.path.isabs(name) else name


def _relative(directory: Place, place: Place, path: str) -> str:
    """A file's name in the manifest: relative to the output directory when under it, else
    an absolute path or a full URL."""
    root = directory.path.rstrip("/") + "/"
    if type(place.fs) is type(directory.fs) and path.startswith(root):
        return path[len(root) :]
    return _url(place.fs, path)


def _old_manifest_files(out: Outputs) -> list[tuple[Place, str]]:
    """The files an earlier run's manifest in the same directory lists."""
    directory = out.directory
    path = directory.join(MANIFEST)
    try:
        text = directory.call(lambda: directory.fs.cat_file(path), f"{_url(directory.fs, path)}")
        old = json.loads(text)
        places = out.places()
        return [
            (places.get(kind, directory), _resolve(directory, p[kind]))
            for p in old.get("parts", [])
            for kind in ("part", "failures", "report")
            if p.get(kind)
        ]
    except (OSError, ValueError, TypeError, AttributeError, KeyError):
        return []


def _renumbered(out: Outputs, kind: str, index: int, name: str) -> str:
    """Where a part's failures or report go once numbered in their file: the final name
    (local), or beside the staged object, which stays as written so that a commit cut
    short and resumed numbers them again from it."""
    place = out.places()[kind]
    if place.local:
        return out.final(kind, index, name)
    staged = out.staged(kind, name)
    return posixpath.join(posixpath.dirname(staged), "numbered-" + posixpath.basename(staged))


def _renumber(out: Outputs, kind: str, name: str, shift: int, target: str) -> None:
    """A part's failures or report, numbered from its block's first line, written to
    `target` numbered in its file: `shift` added to the line column (the first, a number)."""
    place = out.places()[kind]
    path = out.staged(kind, name)
    what = f"{_url(place.fs, path)}"
    try:
        if place.local:
            with open(path, "rb") as fh:
                data = fh.read()
        else:
            data = place.call(functools.partial(place.fs.cat_file, path), what)
    except OSError as exc:
        raise OutputError(f"{what}: cannot read: {exc}") from None
    head, _, rows = data.partition(b"\n")
    fixed = [head]
    for row in rows.split(b"\n")[:-1]:
        line, tab, rest = row.partition(b"\t")
        fixed.append(str(int(line) + shift).encode() + tab + rest)
    try:
        _put(place, target, b"\n".join(fixed) + b"\n")
    except OSError as exc:
        raise OutputError(f"{what}: cannot write: {exc}") from None


def _drop_part(out: Outputs, name: str) -> None:
    """The files of a part that holds no record of its own: never placed (local ones go with
    the staging area)."""
    for kind, place in out.places().items():
        if not place.local:
            path = out.staged(kind, name)
            with contextlib.suppress(OSError):
                place.call(functools.partial(place.fs.rm_file, path), _url(place.fs, path))


def _numbered(
    out: Outputs, results: Sequence[PartResult], names: Sequence[str], shifts: Sequence[int]
) -> list[dict[str, str]]:
    """Each part's failures and report numbered in their file where their task could not
    (see `commit`): by kind, where they now are."""
    numbered: list[dict[str, str]] = [{} for _ in names]
    for i, (name, shift, r) in enumerate(zip(names, shifts, results, strict=False)):
        rows = {"failures": r.rejected, "report": r.report_rows}
        for kind in out.places():
            if shift and rows.get(kind):
                numbered[i][kind] = _renumbered(out, kind, i, name)
                _renumber(out, kind, name, shift, numbered[i][kind])
    return numbered


def _place_part(
    out: Outputs,
    r: PartResult,
    index: int,
    name: str,
    extra: dict[str, Any],
    numbered: dict[str, str],
) -> dict[str, Any]:
    """Move a part's staged files to their final names (local); its manifest entry. Those
    `numbered` were written already where they map to."""
    entry: dict[str, Any] = {}
    for kind, place in out.places().items():
        final = out.final(kind, index, name)
        if kind in numbered:
            final = numbered[kind]
        elif place.local:
            _move(out.staged(kind, name), final)
        entry[kind] = _relative(out.directory, place, final)
    entry.update(
        rows=r.rows,
        rejected=r.rejected,
        seconds=round(r.seconds, 3),
        cpu_seconds=round(r.cpu_seconds, 3),
        **extra,
    )
    if out.report is not None:
        entry["report_rows"] = r.report_rows
    return entry


def _staging_areas(place: Place) -> list[str]:
    """The staging areas of runs into this directory (interrupted, or this one)."""
    pattern = place.join(STAGING_PREFIX + "*")
    try:
        found = place.call(lambda: place.fs.glob(pattern), f"{_url(place.fs, pattern)}: listing")
    except (OSError, ValueError):
        return []
    return sorted(str(p) for p in found)


def commit(
    out: Outputs,
    results: Sequence[PartResult],
    names: Sequence[str],
    describe: Sequence[dict[str, Any]],
    meta: dict[str, Any],
    shifts: Sequence[int] = (),
    dropped: Sequence[str] = (),
) -> dict[str, Any]:
    """Put the parts in place and write the manifest last; then drop what earlier runs left.

    `shifts`: what each part's failure line numbers take to be numbered in their file (a
    part whose task did not know its block's first line); `dropped`: the names of parts
    that hold no record, whose files are not placed.
    """
    directory = out.directory
    manifest_path = directory.join(MANIFEST)
    stale = _old_manifest_files(out)
    if directory.local:
        try:
            os.unlink(manifest_path)  # from here on the directory no longer claims a finished run
        except FileNotFoundError:
            pass
        except OSError as exc:
            raise OutputError(f"{manifest_path}: cannot remove: {exc.strerror or exc}") from None
    numbered = _numbered(out, results, names, shifts)
    parts = [
        _place_part(out, r, i, name, extra, numbered[i])
        for i, (r, name, extra) in enumerate(zip(results, names, describe, strict=True))
    ]
    manifest = dict(
        meta,
        format=out.format,
        partitions=len(parts),
        rows=sum(r.rows for r in results),
        rejected=sum(r.rejected for r in results),
        parts=parts,
    )
    ours = {out.final(kind, i, name) for i, name in enumerate(names) for kind in out.places()}
    ours.update(path for moved in numbered for path in moved.values())
    for name in dropped:
        _drop_part(out, name)
    if directory.local:
        _remove_tree(out.staging)  # with any temporary file a killed worker left there
    try:
        _put(directory, manifest_path, (json.dumps(manifest, indent=1) + "\n").encode())
    except OSError as exc:
        raise OutputError(f"{manifest_path}: cannot write: {exc}") from None
    _drop_stale(out, stale, ours)
    for name, moved in zip(names, numbered, strict=True):
        for kind in moved:  # on a store, the files as their task numbered them
            place = out.places()[kind]
            if not place.local:
                with contextlib.suppress(OSError, StoreUnavailable):
                    path = out.staged(kind, name)
                    place.call(functools.partial(place.fs.rm_file, path), path)
    return manifest


def _drop_stale(out: Outputs, stale: Sequence[tuple[Place, str]], ours: set[str]) -> None:
    """After the commit: an earlier run's parts, and the staging areas of this run and of
    interrupted runs never resumed, go. The run is committed whatever fails here: that is
    a warning, and what is left over is named by no manifest."""
    try:
        for place, path in stale:
            if path not in ours:
                with contextlib.suppress(OSError):  # gone already, or not ours to remove
                    place.call(functools.partial(place.fs.rm_file, path), _url(place.fs, path))
        for area in _staging_areas(out.directory):
            run = posixpath.basename(area.rstrip("/"))[len(STAGING_PREFIX) :]
            if run == out.run:
                _remove(out.directory, area)
            else:
                abandon(dataclasses.replace(out, run=run), ())
    except StoreUnavailable as exc:
        log.warning("the run is committed, but what earlier runs left could not be removed: %s",
                    exc)  # fmt: skip
