"""The run report as one self-contained HTML page: the counts as tables and, per locus, the
funnel, V and J gene usage, junction lengths and V mutation levels as PNG charts embedded in
the page (no network, no script). Drawn with matplotlib (the `report` extra), from the same
data --summary-json writes."""

from __future__ import annotations

import base64
import html
import io
from collections.abc import Mapping, Sequence
from importlib import resources
from string import Template
from typing import Any

from .stats import FUNNEL, MUTATION_BINS, UNASSIGNED

TOP_GENES = 15  # bars of V (and J) genes before the rest is one "other" bar
MAX_LENGTH_BARS = 60  # junction lengths drawn; longer ones are one last bar
COLOUR = "#3a6ea5"
FUNNEL_LABELS = ("reads", "with a V", "with a J", "with a junction", "productive")


def missing() -> str | None:
    """Why the page cannot be drawn here (matplotlib missing), or None."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return "the HTML report needs matplotlib: pip install 'velm-markup[report]'"
    return None


def _png(figure: Any) -> str:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=100)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def _bars(
    labels: Sequence[str], values: Sequence[int], title: str, xlabel: str, horizontal: bool
) -> str:
    """A bar chart as a base64 PNG."""
    from matplotlib.figure import Figure

    height = max(2.6, 0.24 * len(labels) + 1.0) if horizontal else 3.0
    fig = Figure(figsize=(5.2, height), layout="constrained")
    ax = fig.add_subplot()
    if horizontal:
        ax.barh(range(len(labels)), values, color=COLOUR)
        ax.set_yticks(range(len(labels)), labels, fontsize=8)
        ax.invert_yaxis()
        ax.set_xlabel(xlabel)
    else:
        ax.bar(range(len(labels)), values, color=COLOUR, width=0.85)
        step = max(1, len(labels) // 15)
        ticks = list(range(0, len(labels), step))
        ax.set_xticks(ticks, [labels[i] for i in ticks], fontsize=8)
        ax.set_xlabel(xlabel)
        ax.set_ylabel("reads")
    ax.set_title(title, fontsize=10)
    return _png(fig)


def _top(counts: Mapping[str, int], n: int) -> tuple[list[str], list[int]]:
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    labels = [k for k, _ in ranked[:n]]
    values = [v for _, v in ranked[:n]]
    rest = sum(v for _, v in ranked[n:])
    if rest:
        labels.append(f"other ({len(ranked) - n})")
        values.append(rest)
    return labels, values


def _lengths(counts: Mapping[str, int]) -> tuple[list[str], list[int]]:
    if not counts:
        return [], []
    lengths = {int(k): v for k, v in counts.items()}
    low = min(lengths)
    high = min(max(lengths), low + MAX_LENGTH_BARS - 1)
    labels = [str(n) for n in range(low, high + 1)]
    values = [lengths.get(n, 0) for n in range(low, high + 1)]
    beyond = sum(v for k, v in lengths.items() if k > high)
    if beyond:
        labels.append(f">{high}")
        values.append(beyond)
    return labels, values


def locus_charts(name: str, s: Mapping[str, Any]) -> list[tuple[str, str]]:
    """(caption, base64 PNG) of a locus's charts; a chart without data is left out."""
    charts = [
        (
            "reads in, and how many got each part",
            _bars(FUNNEL_LABELS, [s[k] for k in FUNNEL], f"{name}: funnel", "reads", True),
        )
    ]
    for key, what in (("v_genes", "V"), ("j_genes", "J")):
        if s[key]:
            labels, values = _top(s[key], TOP_GENES)
            title = f"{name}: {what} gene usage"
            charts.append(
                (
                    f"{what} genes, first allele of each call",
                    _bars(labels, values, title, "reads", True),
                )
            )
    labels, values = _lengths(s["junction_aa_length"])
    if values:
        charts.append(
            (
                "junction length in amino acids (CDR3 + 2)",
                _bars(labels, values, f"{name}: junction length", "amino acids", False),
            )
        )
    mutation = s["v_mutation_percent"]
    if any(mutation):
        labels = [str(i) for i in range(MUTATION_BINS - 1)] + [f"≥{MUTATION_BINS - 1}"]
        charts.append(
            (
                "V mutation: 1 − v_identity, in 1 % bins",
                _bars(labels, mutation, f"{name}: V mutation", "% of the V's bases", False),
            )
        )
    return charts


def _table(head: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    def cell(tag: str, v: Any) -> str:
        text = f"{v:,}" if isinstance(v, int) else str(v)
        return f"<{tag}>{html.escape(text)}</{tag}>"

    out = ["<table>", "<tr>" + "".join(cell("th", h) for h in head) + "</tr>"]
    out += ["<tr>" + "".join(cell("td", v) for v in row) + "</tr>" for row in rows]
    return "\n".join(out + ["</table>"])


def _percent(part: int, whole: int) -> str:
    return f"{part:,} ({100 * part / whole:.1f} %)" if whole else f"{part:,}"


def _figures(charts: Sequence[tuple[str, str]]) -> str:
    figures = [
        f'<figure><img alt="{html.escape(caption)}" src="data:image/png;base64,{png}">'
        f"<figcaption>{html.escape(caption)}</figcaption></figure>"
        for caption, png in charts
    ]
    return '<div class="charts">\n' + "\n".join(figures) + "\n</div>"


def _cells(cells: Mapping[str, Any]) -> str:
    pairing = cells["chain_pairing"]
    order = sorted(pairing, key=lambda k: -pairing[k])
    chart = _bars(order, [pairing[k] for k in order], "chain pairing", "cells", True)
    rows = [(k, n) for k, n in cells["receptor_subtype"].items()]
    return (
        f"<h2>Cells: {cells['cells']:,}</h2>\n<p>Chains per cell as scirpy's chain QC tells "
        "them, from each cell's productive chains with a junction.</p>\n"
        + _figures([("cells by chain pairing", chart)])
        + _table(("receptor subtype", "cells"), rows)
    )


def page(data: Mapping[str, Any]) -> str:
    """The page of a run's summary data (as --summary-json writes it)."""
    import matplotlib

    matplotlib.use("Agg")
    loci: Mapping[str, Any] = data["loci"]
    body = []
    if data["warnings"]:
        items = "".join(f"<li>{html.escape(w)}</li>" for w in data["warnings"])
        body.append(f'<ul class="warnings">{items}</ul>')
    rows = [
        (name, s["reads"], *(_percent(s[k], s["reads"]) for k in FUNNEL[1:]))
        for name, s in loci.items()
    ]
    body.append("<h2>Reads per locus</h2>")
    body.append(_table(("locus", *FUNNEL_LABELS), rows))
    if data["rejected"]:
        reasons = list(data["rejected_reasons"].items())
        body.append(f"<h2>Rejected records: {data['rejected']:,}</h2>")
        body.append(_table(("reason", "records"), reasons))
    for name, s in loci.items():
        if name != UNASSIGNED and s["reads"]:
            body.append(f"<h2>{html.escape(name)}: {s['reads']:,} reads</h2>")
            body.append(_figures(locus_charts(name, s)))
            if s["with_v"] and not any(s["v_mutation_percent"]):
                body.append("<p>No V mutation chart: the rows give no v_identity.</p>")
    if data.get("cells"):
        body.append(_cells(data["cells"]))
    template = Template((resources.files(__package__) / "page.html").read_text("utf-8"))
    inputs = ", ".join(data["inputs"])
    meta = (
        f"{data['command']} of {inputs}: {data['records']:,} records in, {data['rows']:,} rows, "
        f"{data['rejected']:,} rejected; {100 * data['annotated_share']:.1f} % with a V, a J "
        "and a junction"
    )
    return template.substitute(
        title=html.escape(f"velm-markup report: {inputs}"),
        meta=html.escape(meta),
        body="\n".join(body),
    )
