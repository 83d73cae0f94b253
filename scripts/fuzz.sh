#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang and runs each for SECONDS seconds
# (default 600), all at once, each from its corpus in build/fuzz/corpus and seeds cut from the
# fixtures. Inputs that crash, hang or exhaust memory are copied to
# tests/data/regressions/TARGET/, and the run fails. Inputs already there are replayed first.
#   scripts/fuzz.sh [SECONDS [TARGET...]]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
[ $# -gt 0 ] && shift
build=${GOPSCAN_FUZZ_BUILD:-build/fuzz}
fixtures=tests/data/fixtures
regressions=tests/data/regressions

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ is not installed" >&2
    exit 2
fi
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    > "$probe_dir/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" 2>/dev/null; then
    echo "fuzz: clang's libFuzzer runtime is missing (Debian: libclang-rt-14-dev)" >&2
    exit 2
fi

mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DGOPSCAN_FUZZ=ON -DGOPSCAN_TESTS=OFF && cmake --build "$build"; } >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    echo "fuzz: the build failed" >&2
    exit 1
fi

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for source in fuzz/*_fuzz.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name%_fuzz}")
    done
fi

# Seeds: small pieces of the fixtures that suit each target ("file first-KiB count-KiB").
seed_pieces() {
    case $1 in
        bare_stream)
            for f in mpeg1_cif.m1v mpeg2_closed.m2v mpeg2_field_pictures.m2v mpeg2_interlaced_tff.m2v \
                     mpeg2_intra_only.m2v mpeg2_open.m2v mpeg2_pulldown.m2v; do
                echo "$f 0 24"; echo "$f 40 16"
            done ;;
        program_stream)
            for f in clip_1.vob clip_2.vob dvd_ac3.vob mpeg1_system.mpg; do echo "$f 0 32"; echo "$f 64 16"; done ;;
        file_chain)
            for f in clip_1.vob dvd_ac3.vob mpeg1_system.mpg mpeg2_closed.m2v ts188.ts; do echo "$f 0 32"; done ;;
        transport_stream)
            for f in ts188.ts ts192.m2ts ts204.ts; do echo "$f 0 48"; echo "$f 96 24"; done ;;
        pes_packet)
            for f in clip_1.vob dvd_ac3.vob mpeg1_system.mpg; do echo "$f 0 8"; echo "$f 32 8"; done ;;
        ts_section)
            echo "ts188.ts 0 36" ;;
        frame_source)
            for f in mpeg2_intra_only.m2v mpeg2_closed.m2v mpeg1_cif.m1v; do echo "$f 0 40"; done ;;
        container_frames)
            # A fourth field is the byte that picks the container and the stream.
            # Whole groups take more than the other targets' pieces: a seek needs entries.
            echo "ts188.ts 0 256 00"; echo "ts192.m2ts 0 256 01"; echo "ts204.ts 0 256 04"
            echo "clip_1.vob 0 146 02"; echo "dvd_ac3.vob 0 256 06"
            echo "../streams/two_programs.ts 0 256 1c"; echo "../streams/two_programs.ts 0 256 00"
            echo "../streams/two_videos.vob 0 256 0a" ;;
    esac
}

make_seeds() {
    local target=$1 dir=$2 file first count pick
    mkdir -p "$dir"
    while read -r file first count pick; do
        {
            # The frame sources' targets take their first 8 bytes as the order of their requests.
            case $target in
                frame_source) printf '\x5a\x01\x00\x00\x00\x00\x00\x00' ;;
                container_frames) printf '\x5a\x01\x00\x00\x00\x00\x00\x00'; printf "\\x$pick" ;;
            esac
            dd if="$fixtures/$file" bs=1024 skip="$first" count="$count" status=none
        } >"$dir/$(basename "$file").$first${pick:+.$pick}"
    done < <(seed_pieces "$target")
    if [ "$target" = gop_list_reader ]; then cp tests/data/expected/*.gl "$dir/"; fi
    return 0
}

status=0
built=()
for target in "${targets[@]}"; do
    binary=$build/fuzz/${target}_fuzz
    if [ ! -x "$binary" ]; then
        # The frame source is built only where libavcodec is found.
        if [ $# -eq 0 ] && { [ "$target" = frame_source ] || [ "$target" = container_frames ]; }; then
            echo "fuzz: $target not built (no libavcodec), skipped"
            continue
        fi
        echo "fuzz: no target $target" >&2
        exit 1
    fi
    built+=("$target")
    # Earlier findings must stay fixed.
    if compgen -G "$regressions/$target/*" >/dev/null; then
        if ! "$binary" -runs=1 "$regressions/$target"/* >"$build/$target.replay.log" 2>&1; then
            echo "fuzz: $target fails on a kept regression input; see $build/$target.replay.log" >&2
            status=1
        fi
    fi
done
[ $status -eq 0 ] || exit $status
targets=("${built[@]}")

pids=()
for target in "${targets[@]}"; do
    rm -rf "$build/artifacts/$target"
    mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
    rm -rf "$build/seeds/$target"
    make_seeds "$target" "$build/seeds/$target"
    max_len=65536
    [ "$target" = container_frames ] && max_len=262153
    "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=$max_len \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
        "$build/corpus/$target" "$build/seeds/$target" >"$build/$target.log" 2>&1 &
    pids+=($!)
done
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    wait "${pids[$i]}" || true
    # A target stops at its first finding, so the rate comes from its own count of seconds.
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$target.log" | tail -1)
    echo "fuzz: $target: ${runs:-0} runs, ${rate:-0} per second ($((${rate:-0} * 3600)) per hour)"
    for artifact in "$build/artifacts/$target"/*; do
        [ -f "$artifact" ] || continue
        mkdir -p "$regressions/$target"
        name=$(basename "$artifact")
        if [ ! -f "$regressions/$target/$name" ]; then
            cp "$artifact" "$regressions/$target/$name"
            echo "fuzz: $target: new finding kept as $regressions/$target/$name (log: $build/$target.log)" >&2
        fi
        status=1
    done
done
exit $status
