#!/usr/bin/env bash
# Builds the decryption fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and runs
# it: run_fuzz.sh [SECONDS] [BUILD_FOLDER]. Default 60 s; longer runs by hand, e.g. 3600.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../src" && pwd)
out=${2:-"$here/../../../build-fuzz"}
mkdir -p "$out"
out=$(cd "$out" && pwd)

sources=("$here/fuzz_decrypt.cpp" "$here/key_folder_stub.cpp" "$src/app/fatal.cpp" "$src/app/streams.cpp" "$src/app/worker_pool.cpp"
         "$src/brim_encrypt/utility/bytes.cpp")
for f in block_pool core_error decrypt encrypt file_display file_format file_io key_access keys pem seal stop; do
  sources+=("$src/brim_encrypt/$f.cpp")
done
clang++-14 -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -isystem "$here/compat" -I "$src" \
  "${sources[@]}" -o "$out/fuzz_decrypt" \
  $(pkg-config --cflags --libs libcrypto libgcrypt libargon2 glib-2.0)

work=$(mktemp -d /tmp/brim-fuzz-run-XXXXXX)
trap 'rm -rf "$work" /tmp/brim-fuzz-??????' EXIT
mkdir -p "$work/corpus"
# Every input is a file of its own on disk; 8 KiB holds a header and 31 blocks.
BRIM_FUZZ_SEEDS="$work/corpus" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$out/fuzz_decrypt" -max_total_time="$seconds" -timeout=10 -max_len=8192 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$work/corpus" 2>&1 | tee "$work/log" | grep -v "Load key" | tail -25
status=${PIPESTATUS[0]}
grep -E "^Done [0-9]+ runs" "$work/log" || true
exit "$status"
