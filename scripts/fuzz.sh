#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang 16 into build/fuzz and, given a
# target name and seconds, runs it over a copy of its seed corpus.
#   scripts/fuzz.sh                       build every target
#   scripts/fuzz.sh webdav_headers 60     build, then fuzz for 60 seconds
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/fuzz
mkdir -p "$out"
# clang cannot see std::expected in g++ 12's headers without the concepts level set.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer,address
       -g -O1 -Isrc)

build() {
    local name=$1; shift
    [[ -f $1 ]] || return 0  # a module this checkout does not have
    clang++-16 "${flags[@]}" -o "$out/$name" "$@"
}

build webdav_headers tests/fuzz/webdav/fuzz_headers.cpp src/webdav/lock_headers.cpp -lfmt
build webdav_xml_bodies tests/fuzz/webdav/fuzz_xml_bodies.cpp src/webdav/xml_body.cpp -lfmt -lexpat
build relay_frame tests/fuzz/relay/fuzz_frame.cpp src/relay/frame.cpp src/relay/pcrypto.cpp \
    -lfmt -lcrypto -lz
build relay_line tests/fuzz/relay/fuzz_line.cpp src/relay/line_reader.cpp src/relay/messages.cpp \
    src/relay/pcrypto.cpp -lfmt -lcrypto -lz
build tunnel_frame tests/fuzz/tunnel/fuzz_frame.cpp src/tunnel/frame.cpp src/tunnel/opening.cpp \
    src/relay/frame.cpp \
    -lfmt
build proxy_http_head tests/fuzz/proxy/fuzz_http_head.cpp src/proxy/http_head.cpp \
    src/core/crypto.cpp -lfmt -lcrypto
build proxy_socks5 tests/fuzz/proxy/fuzz_socks5.cpp src/proxy/socks5_wire.cpp -lfmt

corpus_of() {
    case $1 in
        webdav_headers) echo tests/fuzz/webdav/corpus/if_header ;;
        webdav_xml_bodies) echo tests/fuzz/webdav/corpus/xml_bodies ;;
        relay_frame) echo tests/fuzz/relay/corpus/frame ;;
        relay_line) echo tests/fuzz/relay/corpus/line ;;
        tunnel_frame) echo tests/fuzz/tunnel/corpus/frame ;;
        proxy_http_head) echo tests/fuzz/proxy/corpus/http_head ;;
        proxy_socks5) echo tests/fuzz/proxy/corpus/socks5 ;;
    esac
}

if [[ $# -ge 1 ]]; then
    work="$out/corpus-$1"
    mkdir -p "$work"
    cp -n "$(corpus_of "$1")"/* "$work"/ || true
    "$out/$1" -max_total_time="${2:-60}" -max_len=4096 "$work"
fi
