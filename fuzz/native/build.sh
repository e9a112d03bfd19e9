#!/usr/bin/env bash
# Build the libFuzzer harness of the C++ core with ASan and UBSan.
#   fuzz/native/build.sh OUT_BINARY
# Then run it like any libFuzzer binary, e.g. OUT_BINARY -max_total_time=600 CORPUS_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/../../src"
out=${1:?output binary}
clang++ -std=c++17 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$src" "$here/fuzz_core.cpp" \
    "$src/seq/tools.cpp" "$src/seq/kernels.cpp" "$src/align/transfer.cpp" "$src/align/segments.cpp" \
    "$src/align/construct.cpp" -o "$out"
