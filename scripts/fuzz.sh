#!/usr/bin/env bash
# Builds the fuzz entry points of tests/fuzz/ with clang and libFuzzer (scripts/deps.sh
# --fuzz) and runs each over its corpus for a while: scripts/fuzz.sh [seconds] [name...].
# New crashes are written beside the corpus; add each as a corpus file once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
out=build/fuzz
mkdir -p "$out"
# clang does not see std::expected in g++ 12's headers without the concepts level it checks.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer,address,undefined
       -g -O1 -Isrc)
declare -A sources=(
    [relay_frame]="src/relay/frame.cpp src/relay/pcrypto.cpp"
    [relay_line]="src/relay/line_reader.cpp src/relay/messages.cpp src/relay/pcrypto.cpp"
)
names=("$@")
[[ ${#names[@]} -gt 0 ]] || names=("${!sources[@]}")
for name in "${names[@]}"; do
    # shellcheck disable=SC2086
    clang++-16 "${flags[@]}" tests/fuzz/$name.cpp ${sources[$name]} -o "$out/$name" \
        -lfmt -lcrypto -lz
    mkdir -p "$out/$name.corpus"
    "$out/$name" -max_total_time="$seconds" -artifact_prefix="$out/$name-" \
        "$out/$name.corpus" "tests/fuzz/corpus/$name"
done
