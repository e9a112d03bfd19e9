"""The column table: what every list of output columns comes from."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pyarrow as pa
from airr.schema import RearrangementSchema

from velm_markup import _rows, columns
from velm_markup.outputs import arrow_schema
from velm_markup.reads import ReadsJob
from velm_markup.records import airr_type

ROOT = Path(__file__).resolve().parent.parent


def test_the_docs_page_is_the_table() -> None:
    page = (ROOT / "docs" / "columns.md").read_text(encoding="utf-8")
    assert page == columns.markdown(), "run: python src/velm_markup/columns.py --markdown"


def test_the_table_types_and_required_columns_are_the_airr_schemas() -> None:
    for c in columns.TABLE:
        if c.airr:
            assert c.name in RearrangementSchema.properties, c.name
            assert c.type == RearrangementSchema.type(c.name), c.name
        else:
            assert c.name not in RearrangementSchema.properties, c.name
    assert list(columns.REQUIRED) == RearrangementSchema.required


def test_the_compiled_row_writes_the_table_s_cells_in_its_order() -> None:
    assert tuple(_rows.COLUMNS) == columns.ROW_COLUMNS
    header = subprocess.run(
        [sys.executable, "-m", "velm_markup", "annotate", "--example", "-q"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split("\n", 1)[0]
    assert tuple(header.split("\t")) == columns.READS_COLUMNS


def test_the_parquet_schema_and_the_audit_fields_follow_the_table() -> None:
    job = ReadsJob(germline=None)  # type: ignore[arg-type]  # its columns need no germline
    schema = arrow_schema(job.columns, job.types())
    kinds = {"string": pa.string(), "boolean": pa.bool_(), "integer": pa.int64()}
    kinds["number"] = pa.float64()
    filled = [c for c in columns.TABLE if c.path != columns.DERIVE]
    assert [(f.name, f.type) for f in schema] == [(c.name, kinds[c.type]) for c in filled]
    from velm_markup.audit.fields import CHECKED, DERIVED

    assert set(DERIVED) | set(CHECKED) <= set(columns.BY_NAME)
    assert "v_cigar" in DERIVED and "junction" in CHECKED and "sequence" not in DERIVED + CHECKED
    # a passed-through column keeps the AIRR schema's type
    assert airr_type("duplicate_count") == "integer" and airr_type("cell_id") == "string"


def test_the_build_writes_the_row_s_header_from_the_table(tmp_path: Path) -> None:
    out = tmp_path / "columns.hpp"
    script = ROOT / "src" / "velm_markup" / "columns.py"
    subprocess.run([sys.executable, str(script), "--header", str(out)], check=True)
    text = out.read_text(encoding="utf-8")
    enum = text.split("enum Col : std::uint8_t {")[1].split("};")[0].split()
    assert [e.rstrip(",") for e in enum] == [*columns.ROW_COLUMNS, "count"]
