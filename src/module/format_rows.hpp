// AIRR TSV data rows: the one native function that reads Python objects while it works.
#pragma once

#include <pybind11/pybind11.h>

namespace markup::module {

/// One TAB-separated, LF-terminated row per record, one field per column key.
pybind11::str format_rows(const pybind11::sequence& records, const pybind11::sequence& columns);

}  // namespace markup::module
