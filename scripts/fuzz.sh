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

# For parsers inside modules with many dependencies: only the sources on the fuzzed path
# are linked; what they reference elsewhere stays unresolved (never called).
build_loose() {
    local name=$1; shift
    [[ -f $1 ]] || return 0
    clang++-16 "${flags[@]}" -Itests/unit -Itests/fuzz/ddns -no-pie \
        -Wl,--warn-unresolved-symbols -o "$out/$name" "$@" 2>"$out/$name.link.txt" || {
        cat "$out/$name.link.txt" >&2
        return 1
    }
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
build_loose web_multipart tests/fuzz/web/fuzz_multipart.cpp src/web/form.cpp -lfmt
build_loose web_forms tests/fuzz/web/fuzz_forms.cpp src/web/form.cpp -lfmt
build_loose web_request_head tests/fuzz/web/fuzz_request_head.cpp src/web/request_head.cpp \
    src/web/form.cpp -lfmt
build_loose web_range_headers tests/fuzz/web/fuzz_range_headers.cpp src/web/static_files.cpp \
    -lfmt
build_loose web_session_cookie tests/fuzz/web/fuzz_session_cookie.cpp src/web/session.cpp \
    src/core/crypto.cpp -lfmt -lcrypto
build_loose core_dns_message tests/fuzz/core/fuzz_dns_message.cpp src/core/dns_message.cpp -lfmt
build_loose core_settings_restore tests/fuzz/core/fuzz_settings_restore.cpp -lfmt
build_loose ddns_replies tests/fuzz/ddns/fuzz_replies.cpp tests/fuzz/ddns/scripted_http.cpp \
    src/ddns/dnspod.cpp src/ddns/alidns_rpc.cpp src/ddns/cloudflare.cpp src/ddns/nameyun.cpp \
    src/ddns/pubyun.cpp src/ddns/state.cpp tests/fuzz/ddns/no_registry.cpp src/core/crypto.cpp \
    src/core/log.cpp src/core/log_file.cpp src/platform/clock.cpp \
    src/platform/random.cpp -lfmt -lcrypto
build_loose files_path_gate tests/fuzz/files/fuzz_path_gate.cpp src/files/path_gate.cpp \
    src/core/file_utils.cpp src/core/values.cpp -lfmt
build_loose files_office_urls tests/fuzz/files/fuzz_office_urls.cpp src/files/office.cpp \
    src/files/share_manage.cpp tests/fuzz/ddns/scripted_http.cpp src/core/crypto.cpp \
    src/core/log.cpp src/core/log_file.cpp src/core/values.cpp src/core/file_utils.cpp \
    src/core/address_lookup.cpp tests/fuzz/files/no_handlers.cpp -lfmt -lcrypto -lcurl \
    -lboost_url
build_loose sync_dav_replies tests/fuzz/sync/fuzz_dav_replies.cpp src/sync/dav_stat.cpp \
    src/sync/mount_probe.cpp src/webdav/multistatus.cpp src/web/static_files.cpp -lfmt -lexpat
build_loose sync_mount_ini tests/fuzz/sync/fuzz_mount_ini.cpp src/sync/mount_ini.cpp -lfmt
build_loose p2p_wire tests/fuzz/p2p/fuzz_wire.cpp src/p2p/rendezvous_wire.cpp \
    src/p2p/mapping_wire.cpp src/tunnel/frame.cpp src/relay/frame.cpp -lfmt
build_loose tunnel_one_port tests/fuzz/tunnel/fuzz_one_port.cpp src/tunnel/one_port.cpp -lfmt

corpus_of() {
    case $1 in
        webdav_headers) echo tests/fuzz/webdav/corpus/if_header ;;
        webdav_xml_bodies) echo tests/fuzz/webdav/corpus/xml_bodies ;;
        relay_frame) echo tests/fuzz/relay/corpus/frame ;;
        relay_line) echo tests/fuzz/relay/corpus/line ;;
        tunnel_frame) echo tests/fuzz/tunnel/corpus/frame ;;
        proxy_http_head) echo tests/fuzz/proxy/corpus/http_head ;;
        proxy_socks5) echo tests/fuzz/proxy/corpus/socks5 ;;
        web_*|core_*|ddns_*|files_*|sync_*|p2p_*|tunnel_*)
            local area=${1%%_*}
            echo "tests/fuzz/$area/corpus/${1#*_}" ;;
    esac
}

if [[ $# -ge 1 ]]; then
    work="$out/corpus-$1"
    mkdir -p "$work"
    cp -n "$(corpus_of "$1")"/* "$work"/ || true
    "$out/$1" -max_total_time="${2:-60}" -max_len=4096 "$work"
fi
