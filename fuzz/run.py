"""Run the coverage-guided fuzz targets, each in a process of its own.

    python fuzz/run.py --minutes 30            # the long run, time split over all targets
    python fuzz/run.py --seconds 10 --jobs 2   # what .ci/fuzz-smoke runs
    python fuzz/run.py --targets merge_alignment,format_rows --seconds 120
    python fuzz/run.py --targets best_alleles --seconds 60   # a measure: by name only

With clang++ on the PATH the libFuzzer harness of the C++ core
(fuzz/native/fuzz_core.cpp, the CMake target fuzz_core of a build configured
with MARKUP_FUZZ=ON, with ASan and UBSan) runs as one more target,
`native_core`; without clang++ or its runtimes that target is skipped and
says so.

The reference of the rules (testkit/rules.py) and the targets are instrumented
for coverage (atheris); the module is the installed, uninstrumented one, so
coverage follows the documented rules that the reference spells out branch by
branch. Each target is differential: a mismatch with the reference, or any
crash, stops that target, keeps the input under the artifact directory and
makes the run fail. New corpus entries go to
a temporary directory unless --corpus names one to keep.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)  # for testkit, the reference of the rules and the hostile objects


def child(name: str, libfuzzer_args: list[str]) -> None:
    sys.path[:0] = [HERE, ROOT]
    import atheris

    with atheris.instrument_imports():
        import targets
    target = {**targets.TARGETS, **targets.MEASURES}[name]
    atheris.Setup([sys.argv[0], *libfuzzer_args], target)
    atheris.Fuzz()


NATIVE = "native_core"


PROBE = """
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
"""


def build_native(scratch: str) -> tuple[str | None, str]:
    """The sanitized libFuzzer binary of the C++ core, or None and why not.

    A clang without its libFuzzer and sanitizer runtimes (a separate Debian
    package) cannot link any harness; that is told apart from a harness that
    fails to build, which stays an error.
    """
    if shutil.which("clang++") is None:
        return None, "no clang++ to build the libFuzzer harness"
    probe = os.path.join(scratch, "probe.cpp")
    with open(probe, "w") as f:
        f.write(PROBE)
    linked = subprocess.run(
        [
            "clang++",
            "-fsanitize=fuzzer,address,undefined",
            probe,
            "-o",
            os.path.join(scratch, "probe"),
        ],
        capture_output=True,
        text=True,
    )
    if linked.returncode != 0:
        return None, "clang++ lacks the libFuzzer and sanitizer runtimes"
    return build_fuzz_target(os.path.join(scratch, "native-build")), ""


def build_fuzz_target(build: str) -> str:
    """Configure the project with clang++ and MARKUP_FUZZ=ON in `build` and build
    the harness alone; CMake's source lists are the only ones. Returns its path."""
    import pybind11  # noqa: PLC0415 - only the native target needs it

    configure = subprocess.run(
        [
            "cmake",
            "-S",
            ROOT,
            "-B",
            build,
            "-G",
            "Ninja",
            f"-DCMAKE_CXX_COMPILER={shutil.which('clang++')}",
            "-DMARKUP_FUZZ=ON",
            # Light optimization, debug info, and assertions on (no NDEBUG).
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        ],
        capture_output=True,
        text=True,
    )
    if configure.returncode != 0:
        sys.stderr.write(configure.stdout + configure.stderr)
        raise subprocess.CalledProcessError(configure.returncode, configure.args)
    subprocess.run(["cmake", "--build", build, "--target", "fuzz_core"], check=True)
    return os.path.join(build, "fuzz_core")


def run_one(
    name: str, seconds: float, corpus_root: str, artifacts: str, native: str | None = None
) -> dict:
    corpus = os.path.join(corpus_root, name)
    os.makedirs(corpus, exist_ok=True)
    seeds = os.path.join(HERE, "seeds", name)
    prefix = os.path.join(artifacts, name + "-")
    head = (
        [native]
        if name == NATIVE
        else [sys.executable, os.path.abspath(__file__), "--child", name, "--"]
    )
    cmd = [
        *head,
        corpus,
        *([seeds] if os.path.isdir(seeds) else []),
        f"-max_total_time={max(1, int(seconds))}",
        f"-artifact_prefix={prefix}",
        "-print_final_stats=1",
        "-timeout=20",
        "-rss_limit_mb=3072",
        "-max_len=2048",
    ]
    began = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    elapsed = time.monotonic() - began
    log = proc.stdout + proc.stderr
    execs = re.search(r"stat::number_of_executed_units:\s*(\d+)", log)
    return {
        "name": name,
        "rc": proc.returncode,
        "execs": int(execs.group(1)) if execs else 0,
        "seconds": elapsed,
        "log": log,
    }


def main(argv: list[str]) -> int:
    if len(argv) >= 2 and argv[0] == "--child":
        rest = argv[2:]
        if rest and rest[0] == "--":
            rest = rest[1:]
        child(argv[1], rest)
        return 0

    sys.path[:0] = [HERE, ROOT]
    from targets import MEASURES, TARGETS  # noqa: PLC0415 - only the parent needs the list

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    time_group = ap.add_mutually_exclusive_group()
    time_group.add_argument("--minutes", type=float, help="total time, split over the targets")
    time_group.add_argument("--seconds", type=float, default=10.0, help="time per target")
    ap.add_argument("--targets", default="", help="comma-separated target names (default: all)")
    ap.add_argument("--jobs", type=int, default=1, help="targets run at once")
    ap.add_argument("--corpus", help="directory that keeps the corpus between runs")
    ap.add_argument("--artifacts", help="directory for failing inputs (default: a temp dir)")
    args = ap.parse_args(argv)

    names = [n for n in args.targets.split(",") if n] or [*TARGETS, NATIVE]
    unknown = sorted(set(names) - set(TARGETS) - set(MEASURES) - {NATIVE})
    if unknown:
        ap.error(f"unknown targets: {', '.join(unknown)}")

    scratch = tempfile.mkdtemp(prefix="markup-fuzz-")
    native, why_not = build_native(scratch) if NATIVE in names else (None, "")
    if NATIVE in names and native is None:
        print(f"{NATIVE:<22} skipped: {why_not}", flush=True)
        names.remove(NATIVE)
    per_target = (args.minutes * 60 * args.jobs / len(names)) if args.minutes else args.seconds

    corpus_root = args.corpus or os.path.join(scratch, "corpus")
    artifacts = args.artifacts or os.path.join(scratch, "artifacts")
    os.makedirs(artifacts, exist_ok=True)

    began = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = [
            pool.submit(run_one, n, per_target, corpus_root, artifacts, native) for n in names
        ]
        for fut in concurrent.futures.as_completed(futures):
            res = fut.result()
            results.append(res)
            status = "ok" if res["rc"] == 0 else f"FAILED (exit {res['rc']})"
            print(
                f"{res['name']:<22} {res['execs']:>9} execs {res['seconds']:6.1f} s  {status}",
                flush=True,
            )

    failed = [r for r in results if r["rc"] != 0]
    for res in failed:
        print(f"\n===== {res['name']} =====\n{res['log'][-6000:]}", file=sys.stderr)
    total = sum(r["execs"] for r in results)
    print(
        f"fuzz: {len(results)} targets, {total} executions, {len(failed)} failing, "
        f"{time.monotonic() - began:.0f} s"
    )
    if failed:
        print(f"fuzz: failing inputs kept in {artifacts}", file=sys.stderr)
    else:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
