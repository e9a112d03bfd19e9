"""Germline files as IMGT, OGRDB and the AIRR Community publish them, read into records.

Three forms, told by content:
- FASTA, plain or gzip: IMGT's pipe-separated titles
  (`>ACC|IGHV1-18*01|Homo sapiens|F|V-REGION|...|partial in 5'|...`) or bare allele names
  (OGRDB's downloads, gapped or not). IMGT's functionality field (F, ORF, P, with its
  brackets) is kept. A partial allele needs nothing of its own: a 5' partial V's codon
  phase comes from its leading gaps, or from where its Cys is found.
- The AIRR Community's germline set JSON (OGRDB's fullest download): each allele
  description's coding sequence, its functionality, a V's IMGT-gapped delineation (from
  which its regions and Cys come) and a J's CDR3 end.
- IgBLAST's auxiliary J file: per J allele, its coding frame and the last base of its
  CDR3; it holds no sequences and only adds the J anchors of alleles loaded from the
  other files.
"""

from __future__ import annotations

import json
import zlib
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from .inputs import InputError, display_name, open_binary, read_errors, read_fasta


@dataclass
class Record:
    """One allele as its file gives it."""

    name: str
    raw: str  # upper case; IMGT gaps ('.') kept
    functionality: str = ""  # F, ORF, P (IMGT's brackets dropped); empty when not given
    cys: int | None = None  # V: 0-based Cys start, from a delineation without gaps
    motif: int | None = None  # J: 0-based start of the W/F codon, from the file
    segment: str = ""  # V, D, J or C when the file says so (JSON's sequence_type)


def parse_name(title: str) -> str:
    """The allele name of a FASTA title: IMGT's second pipe field, else the first word."""
    fields = title.split("|")
    if len(fields) > 1:
        return fields[1].strip()
    words = title.split()
    return words[0] if words else ""


def _functionality(title: str) -> str:
    """IMGT's functionality field of a pipe title (F, ORF, P; brackets dropped), else ""."""
    fields = title.split("|")
    return fields[3].strip().strip("()[]") if len(fields) >= 4 else ""


def kind(path: str) -> str:
    """'fasta', 'json' or 'aux' from the start of the (decompressed) content."""
    stream, raw = open_binary(path)
    try:
        with read_errors(display_name(path), None):
            head = stream.read(4096)
    except (EOFError, zlib.error):
        head = b""
    finally:
        stream.close()
        raw.close()
    text = head.lstrip(b"\xef\xbb\xbf").lstrip()
    if text[:1] in (b"{", b"["):
        return "json"
    return "aux" if _aux_line(text) else "fasta"  # the FASTA reader words what is neither


def _aux_line(head: bytes) -> bool:
    """Whether the first line that is not a comment reads as an auxiliary J line."""
    for line in head.decode("utf-8", "replace").splitlines():
        fields = line.split("#", 1)[0].split()
        if fields:
            return len(fields) >= 4 and all(f.lstrip("-").isdigit() for f in fields[1:4:2])
    return False


def _upper(seq: str) -> str:
    """Letters in upper case; a sequence with a letter past ASCII is left as it is, for the
    check of its letters to refuse (ß and ſ would upper-case to SS and S)."""
    return seq.upper() if seq.isascii() else seq


def fasta_records(path: str) -> list[Record]:
    out = []
    for title, raw in read_fasta(path, titles=True):
        out.append(Record(parse_name(title), _upper(raw), _functionality(title)))
    return out


def _text(path: str) -> str:
    stream, raw = open_binary(path)
    name = display_name(path)
    try:
        with read_errors(name, None):
            data = stream.read()
    except (EOFError, zlib.error) as exc:
        raise InputError(name, None, f"cannot read: {exc}") from None
    finally:
        stream.close()
        raw.close()
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise InputError(name, None, "not UTF-8 text") from None


def _germline_sets(doc: Any) -> list[dict[str, Any]]:
    """The germline sets of an AIRR data file: under 'GermlineSet' (one or a list), a bare
    set, or a list of sets."""
    if isinstance(doc, list):
        return [s for d in doc for s in _germline_sets(d)]
    if not isinstance(doc, dict):
        return []
    if "GermlineSet" in doc:
        sets = doc["GermlineSet"]
        return [s for s in (sets if isinstance(sets, list) else [sets]) if isinstance(s, dict)]
    return [doc] if "allele_descriptions" in doc else []


def json_records(path: str) -> list[Record]:
    """The allele descriptions of an AIRR germline set file; a description without a label
    or a sequence is an InputError."""
    name = display_name(path)
    try:
        doc = json.loads(_text(path))
        sets = _germline_sets(doc)
    except json.JSONDecodeError as exc:
        raise InputError(name, exc.lineno, f"not JSON: {exc.msg}") from None
    except RecursionError:
        raise InputError(name, None, "JSON nested too deeply") from None
    if not sets:
        raise InputError(name, None, "no germline set (GermlineSet, allele_descriptions)")
    out = []
    for s in sets:
        alleles = s.get("allele_descriptions") or []
        if not isinstance(alleles, list):
            raise InputError(name, None, "allele_descriptions is not a list")
        for a in alleles:
            if not isinstance(a, dict):
                raise InputError(name, None, "an allele description that is not an object")
            out.append(_json_record(name, a))
    return out


def _position(a: dict[str, Any], key: str) -> int | None:
    value = a.get(key)
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _json_record(name: str, a: dict[str, Any]) -> Record:
    """One allele description: its coding sequence (else its sequence between gene_start and
    gene_end), a V's IMGT delineation, a J's CDR3 end in the coding sequence."""
    label = a.get("label")
    seq = a.get("coding_sequence") or ""
    start = _position(a, "gene_start")
    if not seq and isinstance(a.get("sequence"), str):
        seq = a["sequence"][(start or 1) - 1 : _position(a, "gene_end")]
    if not isinstance(label, str) or not label or not isinstance(seq, str) or not seq:
        raise InputError(name, None, f"allele description {label!r}: no label or sequence")
    functional = a.get("functional")
    rec = Record(
        label, _upper(seq), "F" if functional is True else "P" if functional is False else ""
    )
    rec.segment = str(a.get("sequence_type") or "").upper()[:1]
    delineations = a.get("v_gene_delineations") or []
    for d in delineations if isinstance(delineations, list) else []:
        if not isinstance(d, dict):
            continue
        scheme = str(d.get("delineation_scheme") or "").upper()
        aligned = d.get("aligned_sequence")
        if scheme == "IMGT" and isinstance(aligned, str) and "." in aligned:
            rec.raw = _upper(aligned)
            break
        cdr3 = _position(d, "cdr3_start")
        if scheme == "IMGT" and cdr3 is not None and cdr3 > 3:
            rec.cys = cdr3 - 4  # the Cys is the codon before CDR3 (1-based cdr3_start)
    end = _position(a, "j_cdr3_end")  # the W/F codon's first base, in the sequence field
    if end is not None:
        rec.motif = end - (start or 1)
    return rec


def aux_anchors(path: str) -> dict[str, int]:
    """W/F codon starts (0-based) by J allele, from IgBLAST's auxiliary file: name, coding
    frame start, chain type, last base of CDR3 (0-based); '#' starts a comment. A line
    whose CDR3 end is unknown (-1) or out of the J's frame gives no anchor."""
    name = display_name(path)
    out: dict[str, int] = {}
    for lineno, line in enumerate(_text(path).splitlines(), 1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        try:
            frame, cdr3_end = int(fields[1]), int(fields[3])
        except (IndexError, ValueError):
            raise InputError(
                name, lineno, "not an auxiliary J line (allele, frame, chain, CDR3 end)"
            ) from None
        if cdr3_end >= 0 and frame >= 0 and (cdr3_end + 1 - frame) % 3 == 0:
            out[fields[0]] = cdr3_end + 1
    return out


def read_files(paths: Iterable[str]) -> tuple[list[tuple[str, list[Record]]], dict[str, int]]:
    """(file name, records) of each FASTA or JSON file, and the auxiliary files' J anchors."""
    files: list[tuple[str, list[Record]]] = []
    anchors: dict[str, int] = {}
    for path in paths:
        k = kind(path)
        if k == "aux":
            anchors.update(aux_anchors(path))
        else:
            recs = json_records(path) if k == "json" else fasta_records(path)
            files.append((display_name(path), recs))
    return files, anchors
