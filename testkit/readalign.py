"""The read aligner in plain Python: the reference the native one (velm_markup._reads) is
held to, call for call on the same parasail kernels.

Per read: a k-mer screen over the V groups on both strands gives the strand and the V
candidates (the groups within a margin of the best k-mer count), and an ungapped score
on the diagonals their shared k-mers vote for keeps those near the best; parasail aligns
the stretch of the read those diagonals reach against each candidate (Smith-Waterman:
the first traced at once, the others score only with the scan kernel, the faster one at
these lengths, and a better one traced after; when the first's score is its ungapped one
and it differs from the read at few letters, only the candidates closest on that score
are aligned); the J groups of that V's locus are scored against the read past the V (the
striped 8-bit kernel, 16-bit again when it saturates, and 32-bit when that saturates, as
on reads of about 2^18 bases), and where none scores enough, laid without gaps along it.
Equal-best scores are ties: every group with the best score is called.
"""

from __future__ import annotations

import re
from collections import Counter
from types import SimpleNamespace
from typing import Any

import numpy as np
import numpy.typing as npt
import parasail

from testkit import rules
from testkit.hits import Hit, ReadHits
from velm_markup.germline import Germline, Group

# Scores: match, mismatch, gap open (the first gap position), gap extension. The open
# cost keeps hypermutated stretches as mismatches rather than pairs of gaps.
MATCH, MISMATCH, GAP_OPEN, GAP_EXTEND = 2, -3, 12, 2
# IUPAC letters align as mismatches (an N against an N too), so that any read aligns.
ALPHABET = "ACGTNRYKMSWBDHV"
K = 11  # V screen k-mer length: long enough to tell V families apart, short enough for SHM
MAX_V_TIED = 24  # at most this many V groups are aligned
SCREEN_MARGIN = 15  # V groups this many % below the best k-mer count are aligned too
WEAK_SCREEN = 50  # below this many shared k-mers, the MAX_V_TIED best are aligned
TRACE_SLACK = 30  # inserted bases a traced V or J hit may hold beyond its allele's length
STRAND_STEP = 4  # every 4th k-mer tells the strand; every 2nd ranks the V candidates as
# well as every one does
# Screened V groups whose ungapped score (on their best diagonal, or on two joined by one
# gap) falls more than this below the best group's are not aligned: alleles of the same
# gene differ by a few letters, other genes by dozens.
CHAIN_MARGIN = 10
# Once the first candidate is traced, its score is its ungapped one (the read's indels, if
# any, are those the ungapped score models) and it differs from the read at no more than
# CLOSE_DIVERGENCE % of its aligned letters, only the groups less than one substitution
# (MATCH - MISMATCH) below the best ungapped score are aligned further; on a more mutated
# V the ungapped scores rank too loosely for that.
CLOSE_MARGIN = 4
CLOSE_DIVERGENCE = 10
WINDOW_SLACK = 15  # read bases aligned beyond the stretch a V's diagonals reach
# A V whose alignment differs from the read at more than this % of its aligned letters,
# or a read with V k-mers but no V, is searched again over every V group of its locus.
EXACT_DIVERGENCE = 15
UNREACHED_START = 30
V_LIKE_CHAIN = 40  # without a V hit, only a read with a k-mer diagonal of this ungapped score
V_MIN_SCORE = 60  # a V hit below this is chance (about 30 net matches)
J_MIN_SCORE = 24  # a J hit below this is chance in a junction and a C stretch
C_MIN_SCORE = 40
# Past a much mutated V the J's best local stretch is short, but the J as a whole still
# stands out: where no J scores J_MIN_SCORE locally, a J laid without gaps on at least
# J_PLACED_OVERLAP of the read's bases past the V that scores J_PLACED_MIN_SCORE over all
# of them (60 % alike) is called.
J_PLACED_OVERLAP = 30
J_PLACED_MIN_SCORE = 0
_CIGAR = re.compile(rb"(\d+)([=XMID])")

_MATRIX = parasail.matrix_create(ALPHABET, MATCH, MISMATCH)


def local_trace(query: str, ref: str, profile: Any = None) -> tuple[int, int, int, int, int, str]:
    """(score, qbeg, qend, tbeg, tend, CIGAR) of parasail's local alignment with traceback.

    parasail's traceback starts with a run of I or D when the hit starts at index 0 of
    either sequence (the begin positions then stay 0): a local alignment never starts or
    ends with a gap, so such runs are dropped and the begin moved past them.
    """
    if profile is not None:  # the 16-bit profile of exactly this query
        res = parasail.sw_trace_scan_profile_16(profile, ref, GAP_OPEN, GAP_EXTEND)
    else:
        res = parasail.sw_trace_scan_16(query, ref, GAP_OPEN, GAP_EXTEND, _MATRIX)
    if res.saturated:  # 16 bits overflow on reads of some hundred thousand bases
        res = parasail.sw_trace_scan_32(query, ref, GAP_OPEN, GAP_EXTEND, _MATRIX)
    ops = [(int(n), op) for n, op in _CIGAR.findall(res.cigar.decode)]
    qbeg, tbeg = res.cigar.beg_query, res.cigar.beg_ref
    while ops and ops[0][1] in (b"I", b"D"):
        n, op = ops.pop(0)
        if op == b"I":
            qbeg += n
        else:
            tbeg += n
    while ops and ops[-1][1] in (b"I", b"D"):
        ops.pop()
    qend, tend = qbeg, tbeg
    cigar = []
    for n, op in ops:
        if op != b"D":
            qend += n
        if op != b"I":
            tend += n
        cigar.append(f"{n}{'M' if op in (b'=', b'X') else op.decode()}")
    if qend != res.end_query + 1 or tend != res.end_ref + 1:
        # parasail's CIGAR and its end positions disagree: trust neither
        raise ValueError(
            f"aligner CIGAR {res.cigar.decode!r} does not end at ({res.end_query}, {res.end_ref})"
        )
    return res.score, qbeg, qend, tbeg, tend, "".join(cigar)


def _aligned(cigar: str) -> int:
    """The letters a CIGAR aligns (its M columns)."""
    return sum(int(n) for n, op in re.findall(r"(\d+)([MID])", cigar) if op == "M")


def _mismatches(query: str, ref: str, trace: tuple[int, int, int, int, int, str]) -> int:
    """How many of a trace's aligned letters differ."""
    q, r, x = trace[1], trace[3], 0
    for n_text, op in re.findall(r"(\d+)([MID])", trace[5]):
        n = int(n_text)
        if op == "M":
            x += sum(a != b for a, b in zip(query[q : q + n], ref[r : r + n], strict=True))
        if op != "D":
            q += n
        if op != "I":
            r += n
    return x


def rows(query: str, ref: str, qbeg: int, tbeg: int, cigar: str) -> tuple[str, str]:
    """The two alignment rows a CIGAR (M, I, D) spells from the given begins."""
    qparts, tparts = [], []
    q, t = qbeg, tbeg
    for n_text, op in re.findall(r"(\d+)([MID])", cigar):
        n = int(n_text)
        if op == "M":
            qparts.append(query[q : q + n])
            tparts.append(ref[t : t + n])
            q += n
            t += n
        elif op == "I":
            qparts.append(query[q : q + n])
            tparts.append("-" * n)
            q += n
        else:
            qparts.append("-" * n)
            tparts.append(ref[t : t + n])
            t += n
    return "".join(qparts), "".join(tparts)


def _candidates(counts: npt.NDArray[np.intp]) -> list[int]:
    """The V groups to align by their k-mer counts, best first (equal counts in germline
    order), at most MAX_V_TIED."""
    hit = np.flatnonzero(counts)
    if not len(hit):
        return []
    order = hit[np.lexsort((hit, -counts[hit]))][:MAX_V_TIED]
    best_count = int(counts[order[0]])
    # Few k-mers survive (a hypermutated or short V): the screen ranks poorly, so more
    # candidates are aligned. Else every group within SCREEN_MARGIN of the best count:
    # the equal-best by score sit there (a group sharing the read's sequence shares it).
    floor = 1 if best_count < WEAK_SCREEN else best_count - best_count * SCREEN_MARGIN // 100
    return [int(i) for i in order if counts[i] >= floor]


def _divergent(hit: Hit) -> bool:
    """Whether the hit differs from the read at more than EXACT_DIVERGENCE % of the
    letters it aligns, or starts past UNREACHED_START bases of both (a stretch of
    another V, where the read's own is too mutated to show)."""
    if min(hit.qbeg, hit.tbeg) > UNREACHED_START:
        return True
    pairs = [(q, t) for q, t in zip(hit.qrow, hit.trow, strict=True) if "-" not in (q, t)]
    return 100 * sum(q != t for q, t in pairs) > EXACT_DIVERGENCE * len(pairs)


class ReadAligner:
    """Finds each read's strand, V and J against one germline set."""

    def __init__(self, germline: Germline) -> None:
        self.germline = germline
        self.v_groups = germline.by_segment["V"]
        self.j_by_locus: dict[str, list[Group]] = {}
        for g in germline.by_segment["J"]:
            self.j_by_locus.setdefault(g.locus, []).append(g)
        self.c_by_locus: dict[str, list[Group]] = {}
        for g in germline.by_segment["C"]:
            self.c_by_locus.setdefault(g.locus, []).append(g)
        index: dict[str, list[int]] = {}
        # per V group, each k-mer's first position in it
        self.kmer_at: list[dict[str, int]] = []
        for i, g in enumerate(self.v_groups):
            s = g.sequence
            at: dict[str, int] = {}
            for p in range(len(s) - K + 1):
                at.setdefault(s[p : p + K], p)
            self.kmer_at.append(at)
            for kmer in at:
                index.setdefault(kmer, []).append(i)
        # numpy arrays: a read's screen is one bincount over its k-mers' groups rather
        # than thousands of group hits counted one by one in Python
        self.index = {k: np.array(v, dtype=np.intp) for k, v in index.items()}

    def _counts(self, seq: str, step: int, start: int) -> npt.NDArray[np.intp]:
        """Per V group, the number of the read's k-mers (every step-th from start) it holds."""
        get = self.index.get
        found = [get(seq[p : p + K]) for p in range(start, len(seq) - K + 1, step)]
        hits = [h for h in found if h is not None]
        if not hits:
            return np.zeros(len(self.v_groups), dtype=np.intp)
        return np.bincount(np.concatenate(hits), minlength=len(self.v_groups))

    def chain(self, seq: str, group: int) -> tuple[int, int, int]:
        """(score, lo, hi): the group's best ungapped score against the read, on the
        diagonal most of the read's k-mers (every 2nd) vote for, or on it and the most voted
        within half the allele's length of it, joined by one gap (an indel); and the read
        positions [lo, hi) those diagonals reach, with WINDOW_SLACK more on either side."""
        at = self.kmer_at[group]
        votes: Counter[int] = Counter()
        for p in range(0, len(seq) - K + 1, 2):
            q = at.get(seq[p : p + K])
            if q is not None:
                votes[p - q] += 1
        if not votes:
            return 0, 0, len(seq)
        ref = self.v_groups[group].sequence
        n = len(ref)
        # The most voted, ties to the lower diagonal; and the most voted of those within
        # half the allele's length of it, as an indel would leave it.
        ranked = sorted(votes, key=lambda d: (-votes[d], d))
        top = ranked[:1] + [d for d in ranked[1:] if abs(d - ranked[0]) <= n // 2][:1]
        ends, starts = [], []
        score = 0
        for diagonal in top:
            cols = [
                (MATCH if seq[q + diagonal] == ref[q] else MISMATCH)
                if 0 <= q + diagonal < len(seq)
                else None
                for q in range(n)
            ]
            end, run = [0] * (n + 1), 0
            for q, c in enumerate(cols):
                run = 0 if c is None else max(0, run + c)
                end[q + 1] = run
            start, run = [0] * (n + 1), 0
            for q in range(n - 1, -1, -1):
                c = cols[q]
                run = 0 if c is None else max(0, run + c)
                start[q] = run
            score = max(score, *end)
            ends.append(end)
            starts.append(start)
        if len(top) == 2:
            for a, b in ((0, 1), (1, 0)):
                delta = top[b] - top[a]
                gap = GAP_OPEN + (abs(delta) - 1) * GAP_EXTEND
                skip = max(0, -delta)
                for q in range(n - skip + 1):
                    score = max(score, ends[a][q] + starts[b][q + skip] - gap)
        low, high = min(top), max(top)
        return score, max(0, low - WINDOW_SLACK), min(len(seq), high + n + WINDOW_SLACK)

    def screen(self, seq: str, step: int = 1, start: int = 0) -> Counter[int]:
        """V groups by the number of the read's k-mers (every step-th from start) they hold."""
        counts = self._counts(seq, step, start)
        return Counter({int(i): int(counts[i]) for i in np.flatnonzero(counts)})

    def best(
        self,
        query: str,
        candidates: list[Group],
        min_score: int,
        wide: bool = False,
        chains: list[int] | None = None,
    ) -> Hit | None:
        """The best-scoring candidates (all ties), with the first one's alignment traced.

        Scores come from the 8-bit kernel (twice the lanes of the 16-bit one) unless wide
        is set; a candidate whose 8-bit score saturates is scored again with 16 bits (and
        again with 32 on reads of some hundred thousand bases), so every score is exact.
        V scores always exceed the 8-bit range: V asks for wide. A wide search traces its
        first candidate at once, which gives its score as well: the first is the likeliest
        best, whose trace is then not taken twice. chains: for V, each candidate's ungapped
        score, for the close margin.
        """
        top: list[Group] = []
        top_score = min_score - 1
        end_q = end_t = 0
        narrow = None if wide else parasail.profile_create_8(query, _MATRIX)
        # the first's trace takes the wide profile too
        profile16 = parasail.profile_create_16(query, _MATRIX) if wide else None
        profile32 = None
        first = None
        top_chain = max(chains) if chains else 0
        close = False  # only the candidates within the close margin are scored
        for k, g in enumerate(candidates):
            if wide and k == 0:
                first = local_trace(query, g.sequence, profile16)
                if first[0] > top_score:
                    top, top_score = [g], first[0]
                close = (
                    chains is not None
                    and len(chains) > 0
                    and first[0] == chains[0]
                    and 100 * _mismatches(query, g.sequence, first)
                    <= CLOSE_DIVERGENCE * _aligned(first[5])
                )
                continue
            if close and chains and chains[k] < top_chain - CLOSE_MARGIN:
                continue
            res = None
            if narrow is not None:
                res = parasail.sw_striped_profile_8(narrow, g.sequence, GAP_OPEN, GAP_EXTEND)
                if res.saturated:
                    res = None
            if res is None:
                if profile16 is None:
                    profile16 = parasail.profile_create_16(query, _MATRIX)
                res = parasail.sw_scan_profile_16(profile16, g.sequence, GAP_OPEN, GAP_EXTEND)
                if res.saturated:  # on reads of some hundred thousand bases
                    if profile32 is None:
                        profile32 = parasail.profile_create_32(query, _MATRIX)
                    res = parasail.sw_scan_profile_32(profile32, g.sequence, GAP_OPEN, GAP_EXTEND)
            if res.score > top_score:
                top, top_score = [g], res.score
                end_q, end_t = res.end_query, res.end_ref
            elif res.score == top_score and res.score >= min_score:
                top.append(g)
        if not top:
            return None
        if first is not None and top[0] is candidates[0]:
            q0 = 0
            score, qb, qe, tb, te, cigar = first
        else:
            # The traceback only on the stretch that can hold the best hit: it ends where
            # the score-only pass found its end, and cannot be longer than the allele plus
            # a few inserted bases.
            ref = top[0].sequence[: end_t + 1]
            q0 = max(0, end_q + 1 - len(ref) - TRACE_SLACK)
            score, qb, qe, tb, te, cigar = local_trace(query[q0 : end_q + 1], ref)
            if score != top_score:
                # the stretch missed part of the hit: trace on the whole read
                q0 = 0
                score, qb, qe, tb, te, cigar = local_trace(query, top[0].sequence)
        qrow, trow = rows(query, top[0].sequence, qb + q0, tb, cigar)
        return Hit(top, score, qb + q0, qe + q0, tb, te, qrow, trow)

    def likeliest(self, seq: str) -> tuple[int, int]:
        """(score, group): over the diagonal of every V group each of the read's k-mers
        (every 2nd) is found on, the best ungapped score; the first found on equal ones."""
        best, seen = (-1, 0), set()
        for p in range(0, len(seq) - K + 1, 2):
            for g in self.index.get(seq[p : p + K], []):
                key = (int(g), p - self.kmer_at[g][seq[p : p + K]])
                if key in seen:
                    continue
                seen.add(key)
                ref, run, top = self.v_groups[key[0]].sequence, 0, 0
                for q in range(max(0, -key[1]), min(len(ref), len(seq) - key[1])):
                    run = max(0, run + (MATCH if seq[q + key[1]] == ref[q] else MISMATCH))
                    top = max(top, run)
                if top > best[0]:
                    best = (top, key[0])
        return best

    def exact_if_v_like(self, seq: str) -> Hit | None:
        """No V hit on seq: the exact search over the locus of the likeliest group, where
        its ungapped score reaches V_LIKE_CHAIN."""
        score, group = self.likeliest(seq)
        if score < V_LIKE_CHAIN:
            return None
        return self.exact_v(seq, self.v_groups[group].locus, None)

    def exact_v(self, seq: str, locus: str, found: Hit | None) -> Hit | None:
        """Every V group of the locus with the best score on the whole read (at least the
        screen's hit's, found), the lowest-numbered traced."""
        narrow = parasail.profile_create_8(seq, _MATRIX)
        wide = parasail.profile_create_16(seq, _MATRIX)
        scored = []
        for i, g in enumerate(self.v_groups):
            if g.locus != locus:
                continue
            res = parasail.sw_striped_profile_8(narrow, g.sequence, GAP_OPEN, GAP_EXTEND)
            if res.saturated:
                res = parasail.sw_striped_profile_16(wide, g.sequence, GAP_OPEN, GAP_EXTEND)
            scored.append((res.score, i, res.end_query, res.end_ref))
        top = max([V_MIN_SCORE, found.score if found else 0, *(s[0] for s in scored)])
        tied = [s for s in scored if s[0] == top]
        if not tied:
            return found
        _, first, end_q, end_t = tied[0]
        g = self.v_groups[first]
        ref = g.sequence[: end_t + 1]
        q0 = max(0, end_q + 1 - len(ref) - TRACE_SLACK)
        score, qb, qe, tb, te, cigar = local_trace(seq[q0 : end_q + 1], ref)
        if score != top:
            q0 = 0
            score, qb, qe, tb, te, cigar = local_trace(seq, g.sequence)
        qrow, trow = rows(seq, g.sequence, qb + q0, tb, cigar)
        return Hit([self.v_groups[s[1]] for s in tied], score, qb + q0, qe + q0, tb, te, qrow, trow)

    def after(self, seq: str, prev: Hit | None, groups: list[Group], min_score: int) -> Hit | None:
        """The best of groups on the read past a previous hit (J past V, C past J)."""
        if prev is None or not groups or prev.qend >= len(seq):
            return None
        tail = seq[prev.qend :]
        hit = self.best(tail, groups, min_score)
        if hit is not None:
            hit.qbeg += prev.qend
            hit.qend += prev.qend
        return hit

    @staticmethod
    def placed(seq: str, prev: Hit | None, groups: list[Group]) -> Hit | None:
        """The J laid without gaps on the read past the V: of every group's placements
        overlapping the read on J_PLACED_OVERLAP bases or more, scored base by base (an
        IUPAC code mismatches), the best; every group with that score is called, the
        first giving the hit: the best-scoring run of its lowest-offset best placement,
        the one that ends first, without a leading stretch that scores nothing."""
        if prev is None or prev.qend >= len(seq):
            return None
        rest = seq[prev.qend :]

        def point(i: int, g: str, offset: int) -> int:
            return MATCH if rest[i] == g[i - offset] and rest[i] in "ACGT" else MISMATCH

        best: tuple[int, int] | None = None  # score, offset of the first best group
        top: list[Group] = []
        for group in groups:
            g = group.sequence
            placements = [
                (sum(point(i, g, o) for i in range(max(0, o), min(len(rest), o + len(g)))), o)
                for o in range(-len(g), len(rest))
                if min(len(rest), o + len(g)) - max(0, o) >= J_PLACED_OVERLAP
            ]
            if not placements:
                continue
            score = max(p[0] for p in placements)
            if score < J_PLACED_MIN_SCORE or (best is not None and score < best[0]):
                continue
            if best is None or score > best[0]:
                best, top = (score, min(o for sc, o in placements if sc == score)), []
            top.append(group)
        if best is None:
            return None
        g, o = top[0].sequence, best[1]
        lo, hi = max(0, o), min(len(rest), o + len(g))
        runs = [
            (sum(point(i, g, o) for i in range(a, b)), -b, a)
            for a in range(lo, hi)
            for b in range(a + 1, hi + 1)
        ]
        score, end, start = max(runs)
        end = -end
        q0 = prev.qend
        return Hit(
            top,
            score,
            q0 + start,
            q0 + end,
            start - o,
            end - o,
            rest[start:end],
            g[start - o : end - o],
        )

    def align(self, read: str) -> ReadHits:
        """The read's strand, V and J; read is upper case."""
        rc = rules.reverse_strand(read)
        # The strand from a sparse screen of both; the candidates from a denser one on
        # that strand, which adds the k-mers between those already counted.
        fwd = self._counts(read, STRAND_STEP, 0)
        rev = self._counts(rc, STRAND_STEP, 0)
        rev_comp = int(rev.max(initial=0)) > int(fwd.max(initial=0))
        seq, counts = (rc, rev) if rev_comp else (read, fwd)
        counts = counts + self._counts(seq, STRAND_STEP, STRAND_STEP // 2)
        chosen = _candidates(counts)
        v = None
        if chosen:
            # Aligned: the groups whose ungapped score is near the best, on the stretch
            # of the read their diagonals reach.
            chains = [self.chain(seq, i) for i in chosen]
            top_chain = max(c[0] for c in chains)
            kept = [
                (i, c)
                for i, c in zip(chosen, chains, strict=True)
                if c[0] >= top_chain - CHAIN_MARGIN
            ]
            lo, hi = min(c[1] for _, c in kept), max(c[2] for _, c in kept)
            v = self.best(
                seq[lo:hi],
                [self.v_groups[i] for i, _ in kept],
                V_MIN_SCORE,
                wide=True,
                chains=[c[0] for _, c in kept],
            )
            if v is not None:
                v.qbeg += lo
                v.qend += lo
        if v is not None and _divergent(v):
            v = self.exact_v(seq, v.groups[0].locus, v)
        if v is None:
            v = self.exact_if_v_like(seq)
        if v is None:
            # No V on the strand screened: the other one, the same way.
            other_seq = read if rev_comp else rc
            v = self.exact_if_v_like(other_seq)
            if v is not None:
                rev_comp, seq = not rev_comp, other_seq
        locus = v.groups[0].locus if v is not None else None
        j_groups = self.j_by_locus.get(locus or "", [])
        j = self.after(seq, v, j_groups, J_MIN_SCORE) or self.placed(seq, v, j_groups)
        c = self.after(seq, j, self.c_by_locus.get(locus or "", []), C_MIN_SCORE)
        return ReadHits(rev_comp, seq, v, j, locus, c)

    def query_row(self, read: str) -> SimpleNamespace:
        """The read's QUERIES fields after its id and sequence, as the native aligner's
        query_row gives them (its scaffold built from the name, by the job)."""
        from testkit.queryrow import query_fields

        f = query_fields("", read, self.align(read))
        names = ("rev_comp", "scaffold", "qstart", "tstart", "qaln", "taln", "locus")
        return SimpleNamespace(
            **dict(zip(names, f[2:9], strict=True)), v_score=f[9], j_score=f[10], built=None
        )
