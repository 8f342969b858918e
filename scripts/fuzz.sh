#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each over its checked-in
# corpus: "short" gives each target FUZZ_SECONDS (10 by default), "long" 600.
#   scripts/fuzz.sh short|long [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-short}"
shift || true
case "$mode" in
    short) seconds="${FUZZ_SECONDS:-10}" ;;
    long) seconds="${FUZZ_SECONDS:-600}" ;;
    *) echo "usage: $0 short|long [target...]" >&2; exit 2 ;;
esac
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVO_FUZZ=ON -DTAVO_GUI=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    for dir in fuzz/*/; do
        name=$(basename "$dir")
        [ -x "build-fuzz/fuzz/$name" ] && targets+=("$name")
    done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in "${targets[@]}"; do
    mkdir -p "$work/$name" "fuzz/$name/corpus"
    echo "-- $name: ${seconds}s"
    # New inputs go to a scratch folder; the checked-in corpus is only read.
    "build-fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/$name/" "$work/$name" "fuzz/$name/corpus" 2>"$work/$name.log" || {
        tail -n 60 "$work/$name.log"
        echo "fuzz target $name failed; the input is in its artifact above" >&2
        exit 1
    }
    grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec' "$work/$name.log" || true
done
