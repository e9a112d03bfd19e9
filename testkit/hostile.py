"""Hostile test objects: arguments whose protocol methods raise, lie or change
what is being read.

One module for the tests and the fuzzers. Every object has a repr that does
not depend on its address: the fuzzers build the same arguments twice (once
for the module, once for the reference) and compare results by repr, and a
value inside a list is rendered through its repr.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any


class Boom(Exception):
    """Raised by the objects below; tests check that it comes through unchanged."""


class LoudBase(BaseException):
    """Not an Exception subclass: a discarded lookup must swallow even this."""


# --- sequences ---------------------------------------------------------------


class Seq:
    """A user sequence whose len() may lie or raise and whose items may raise.

    `length` is what len() reports (any object, a negative or a huge int
    included); `len_exc` is raised by len(); `exc` is raised by item `fail_at`.
    An exception class is raised as a fresh instance each time, an instance as
    itself (for identity checks). With a `log`, every len() and item read is
    appended to it as (name, "len") or (name, index).
    """

    def __init__(
        self,
        items: Iterable[Any],
        name: str = "seq",
        log: list[tuple[str, object]] | None = None,
        length: int | None = None,
        fail_at: int | None = None,
        exc: BaseException | type[BaseException] | None = None,
        len_exc: BaseException | type[BaseException] | None = None,
    ) -> None:
        self.items = list(items)
        self.name = name
        self.log = log
        self.length = len(self.items) if length is None else length
        self.fail_at = fail_at
        self.exc = exc
        self.len_exc = len_exc

    def __len__(self) -> int:
        if self.log is not None:
            self.log.append((self.name, "len"))
        if self.len_exc is not None:
            raise self.len_exc
        return self.length

    def __getitem__(self, i: int) -> Any:
        if self.log is not None:
            self.log.append((self.name, i))
        if self.fail_at is not None and i == self.fail_at:
            raise self.exc  # type: ignore[misc]  # None too: raising it is a TypeError
        if not 0 <= i < len(self.items):
            raise IndexError("Seq index out of range")
        return self.items[i]

    def __repr__(self) -> str:
        return f"Seq({self.items!r}, length={self.length!r})"


class NoLen:
    """Passes the sequence check (has __getitem__) but has no __len__."""

    def __getitem__(self, i: Any) -> Any:
        return {"a": "x"}

    def __repr__(self) -> str:
        return "NoLen()"


class IterRaises(list[Any]):
    """A list whose iteration raises: the binding must read it by index or fail cleanly."""

    def __iter__(self) -> Iterator[Any]:
        raise Boom("iter")


def gen_raising(items: Iterable[Any], exc: BaseException) -> Iterator[Any]:
    """A generator that gives `items`, then raises `exc`."""
    yield from items
    raise exc


# --- integers ----------------------------------------------------------------


class IndexRaises:
    def __index__(self) -> int:
        raise Boom("index")

    def __repr__(self) -> str:
        return "IndexRaises()"


class IndexHuge:
    """An __index__ far outside the 32-bit range."""

    def __index__(self) -> int:
        return 2**40

    def __repr__(self) -> str:
        return "IndexHuge()"


class IntWithStr(int):
    """An int subclass with its own text: it must not be rendered as a plain int."""

    def __str__(self) -> str:
        return f"int<{int(self)}>"


class FloatWithRepr(float):
    """A float subclass with its own repr: it must not be rendered as a plain float."""

    def __repr__(self) -> str:
        return "float-repr"


# --- text --------------------------------------------------------------------


class Shown:
    """str() gives `text` as it is: any str, a str subclass or a non-str (which
    str() then refuses with TypeError)."""

    def __init__(self, text: object) -> None:
        self.text = text

    def __str__(self) -> str:
        return self.text  # type: ignore[return-value]  # str() must refuse a non-str

    def __repr__(self) -> str:
        return f"Shown({self.text!r})"


class StrRaises:
    """str() raises `exc` (itself, for identity checks), or a fresh Boom."""

    def __init__(self, exc: BaseException | None = None) -> None:
        self.exc = exc

    def __str__(self) -> str:
        raise self.exc if self.exc is not None else Boom("str")

    def __repr__(self) -> str:
        return "StrRaises()"


class Tagged(str):
    """A str subclass with its own __str__, which a renderer must honour."""

    def __str__(self) -> str:
        return "tagged:" + str.__str__(self)


class PlainStrSub(str):
    pass


class TextRaises(str):
    """A str whose own conversions raise: a binding must read its data directly,
    and a renderer that calls str() on it gets the Boom."""

    def __str__(self) -> str:
        raise Boom("str")

    def __len__(self) -> int:
        raise Boom("len")

    def __iter__(self) -> Iterator[Any]:
        raise Boom("iter")

    def __getitem__(self, i: Any) -> Any:
        raise Boom("getitem")


class Counting:
    """Every str() and repr() gives the next number: shows how often and in
    which order values are turned into text."""

    def __init__(self) -> None:
        self.n = 0

    def __str__(self) -> str:
        self.n += 1
        return f"#{self.n}"

    def __repr__(self) -> str:
        self.n += 1
        return f"Counting#{self.n}"


class Clearing:
    """str() (and repr()) empties a list or dict, then gives `text`.

    `target` is the container, or a function that returns it, for a container
    that does not exist yet when the value is made.
    """

    def __init__(self, target: object, text: str = "cleared") -> None:
        self.target, self.text = target, text

    def __str__(self) -> str:
        target = self.target() if callable(self.target) else self.target
        if isinstance(target, (list, dict)):
            target.clear()
        return self.text

    __repr__ = __str__


# --- keys --------------------------------------------------------------------


class HashRaises:
    def __hash__(self) -> int:
        raise Boom("hash")

    def __repr__(self) -> str:
        return "HashRaises()"


class EqRaises:
    """Hashes like "a" and raises when compared with it."""

    def __hash__(self) -> int:
        return hash("a")

    def __eq__(self, other: object) -> bool:
        raise Boom("eq")

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class EqLies(EqRaises):
    """Hashes like "a" and claims equality with everything."""

    def __eq__(self, other: object) -> bool:
        return True

    __hash__ = EqRaises.__hash__


# --- records -----------------------------------------------------------------

_NOTHING = object()


class Record:
    """Not a dict: answers through __getitem__ only; the key `raise_on`, if
    given, raises Boom instead."""

    def __init__(self, data: Any, raise_on: object = _NOTHING) -> None:
        self.data, self.raise_on = data, raise_on

    def __getitem__(self, key: object) -> Any:
        if self.raise_on is not _NOTHING and (
            key is self.raise_on or (isinstance(key, str) and key == self.raise_on)
        ):
            raise Boom("record getitem")
        return self.data[key]

    def __repr__(self) -> str:
        return f"Record({self.data!r})"


class RaisingRecord:
    """Every lookup raises a fresh copy of `exc`, so that no traceback piles
    up on one instance."""

    def __init__(self, exc: BaseException) -> None:
        self.exc = exc

    def __getitem__(self, key: object) -> Any:
        raise type(self.exc)(*self.exc.args)

    def __repr__(self) -> str:
        return f"RaisingRecord({self.exc!r})"


class PlainSub(dict[Any, Any]):
    pass


class Missing(dict[Any, Any]):
    """__missing__ answers every absent key."""

    def __missing__(self, key: object) -> str:
        return "dflt"


class MissingRaises(dict[Any, Any]):
    """__missing__ raises for an int key and answers for any other."""

    def __missing__(self, key: object) -> Any:
        if isinstance(key, int):
            raise Boom("missing")
        return f"missing:{key}"


class Shouting(dict[Any, Any]):
    """Overrides lookup, so a direct dict read would give the wrong text."""

    def __getitem__(self, key: str) -> Any:
        return dict.__getitem__(self, key).upper()
