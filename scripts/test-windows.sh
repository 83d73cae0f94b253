#!/usr/bin/env bash
# The Windows stage: the 32-bit mingw-w64 build with its whole unit suite under wine, then the
# end-to-end runs of gopscan.exe under wine against the recorded cases and the native build.
# Skipped, with a line saying why, when the cross compiler or wine is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in i686-w64-mingw32-g++-posix wine python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "== Windows stage skipped: $tool is not installed (scripts/install-deps.sh installs it as root)"
        exit 0
    fi
done

build=build/windows-x86
mkdir -p "$build"
# One private prefix for the whole stage, so that nothing depends on ~/.wine.
export WINEDEBUG=-all WINEPREFIX="$PWD/$build/wineprefix"

# The first program creates a new prefix and starts wine's services, which inherit its standard
# streams, so that program's go nowhere. It runs alone: two programs creating the same prefix at
# once can fail. A first start that fails (a service of an earlier run still shutting down) is
# tried again.
prefix_ready=no
for attempt in 1 2 3; do
    if wine cmd /c exit </dev/null >/dev/null 2>&1; then
        prefix_ready=yes
        break
    fi
    echo "== wine did not start (attempt $attempt), trying again"
    wineserver -k >/dev/null 2>&1 || true
    sleep 2
done
if [ "$prefix_ready" != yes ]; then
    echo "== Windows stage failed: wine could not create its prefix in $WINEPREFIX" >&2
    exit 1
fi

# One idle wine program for the whole stage keeps wine's services running; otherwise every
# test start would start and stop them again. It waits for a key on a pipe that only this
# script holds, and ends when the script closes it.
coproc wine_keeper { exec wine cmd /c pause >/dev/null 2>&1; }
keeper_input=${wine_keeper[1]}
stop_keeper() {
    eval "exec ${keeper_input}>&-"
    wait "$wine_keeper_PID" 2>/dev/null || true
}
trap stop_keeper EXIT

echo "== Windows build and unit tests under wine"
cmake --workflow --preset windows-x86

echo "== native build for the comparison"
cmake -S . -B "$build/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGOPSCAN_TESTS=OFF >/dev/null
cmake --build "$build/native" --target gopscan >/dev/null

echo "== gopscan.exe end to end under wine"
python3 tests/windows/e2e.py --exe "$build/gopscan.exe" --native "$build/native/gopscan"
