"""Run one call through `_markup` and through the reference of the rules
(testkit/rules.py), and compare the outcomes.

An outcome is either the result (compared by repr, so that types, tuple versus
list, dict order and float bits all count) or the exception (compared by type,
and by message except for the binding layer's TypeError, whose text belongs to
the binding library).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import _markup
from testkit import rules


class Mismatch(AssertionError):
    pass


Outcome = tuple[str, Any]


def outcome(
    fn: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any] | None = None
) -> Outcome:
    try:
        return ("ok", fn(*args, **(kwargs or {})))
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return ("raise", exc)


def _same(got: Outcome, want: Outcome) -> bool:
    if want[0] == "ok" or got[0] == "ok":
        return got[0] == want[0] and repr(got[1]) == repr(want[1])
    g, w = got[1], want[1]
    if isinstance(w, rules.PrefixValueError):
        return type(g) is ValueError and str(g).startswith(str(w))
    if type(g) is not type(w):
        return False
    return type(w) is TypeError or str(g) == str(w)


def _show(o: Outcome) -> str:
    if o[0] == "ok":
        return repr(o[1])
    return f"{type(o[1]).__name__}: {o[1]}"


def check(
    name: str,
    args: tuple[Any, ...],
    kwargs: dict[str, Any] | None = None,
    *,
    build: Callable[[], tuple[Any, ...]] | None = None,
) -> Outcome:
    """Compare `_markup.<name>` with the reference on the same arguments.

    `build`, when given, is called twice to make a fresh argument tuple for
    each side, for arguments whose objects keep state (format_rows records).
    """
    if build is not None:
        got = outcome(getattr(_markup, name), build(), kwargs)
        want = outcome(rules.FUNCTIONS[name], build(), kwargs)
    else:
        got = outcome(getattr(_markup, name), args, kwargs)
        want = outcome(rules.FUNCTIONS[name], args, kwargs)
    if not _same(got, want):
        shown = ", ".join(_short(a) for a in (args if build is None else build()))
        raise Mismatch(
            f"{name}({shown}{', ' + repr(kwargs) if kwargs else ''})\n"
            f"  module: {_show(got)}\n  rules:  {_show(want)}"
        )
    return got


def _short(a: object) -> str:
    text = repr(a)
    return text if len(text) <= 400 else text[:400] + f"...<{len(text)} chars>"
