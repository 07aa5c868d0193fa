#!/usr/bin/env bash
# Builds one libFuzzer target with clang (AddressSanitizer, UBSan) and runs it.
#   bash scripts/fuzz.sh TARGET SECONDS [extra libFuzzer arguments]
# TARGET: one of VELTRIX_FUZZ_TARGETS in fuzz/CMakeLists.txt (http_parser,
# request_path, crypto_codec, jwk_token, bounded_json, clipboard_payload,
# update_manifest, release_archive, update_helper).
# New inputs go to build-fuzz/corpus/TARGET, crashes to
# build-fuzz/artifacts/TARGET/; the seeds in fuzz/corpus/TARGET are only read.
# A crash found belongs in fuzz/corpus/TARGET once it is fixed, so that the
# replay test of the normal build keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: fuzz.sh TARGET SECONDS}"
seconds="${2:?usage: fuzz.sh TARGET SECONDS}"
shift 2

# libFuzzer comes with clang's runtime libraries; the build's own packages
# come along if this machine was never set up.
bash scripts/install-deps.sh clang libclang-rt-14-dev

build=build-fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  # ccache only speeds rebuilds up; the fuzz build does not need it.
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRIX_FUZZ=ON -DVELTRIX_BUILD_TESTS=OFF -DVELTRIX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j 4 --target "fuzz_$target"

work="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$build/fuzz/fuzz_$target" "$work" "fuzz/corpus/$target" \
  -max_total_time="$seconds" -artifact_prefix="$artifacts/" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$@"
