#!/bin/bash
# Seconds from `bash scripts/run` to the window shown on an X display, as a user meets it on a
# warm build. Starts Xvfb and openbox on the display when nothing answers there, runs a copy of
# scripts/run that differs only in its build folder (so that one configured with another
# -DQUILL_SERVICE_PORT can be used), waits until xdotool sees the mapped window, then closes it
# and waits for the service to stop with it. Scratch XDG folders under /tmp keep the user's own
# certificate and log out of it.
#   bench/window/window_start_time.sh [build folder] [display] [runs]
# e.g. cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#          -DQUILL_SERVICE_PORT=47923 -DQUILL_BUILD_TESTS=OFF -DQUILL_BUILD_BENCH=OFF
#      bench/window/window_start_time.sh build-run :23 5
set -uo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build} display=${2:-:23} runs=${3:-5}
export DISPLAY=$display
scratch=$(mktemp -d /tmp/quill-window-start.XXXXXX)
started=()
cleanup() {
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf -- "$scratch"
}
trap cleanup EXIT
if ! xdpyinfo >/dev/null 2>&1; then
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    started+=($!)
    for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
    openbox >/dev/null 2>&1 &
    started+=($!)
    sleep 1
fi
sed -e "s#^root=.*#root=$tree#" -e "s#build=\"\$root/build\"#build=\"\$root/$build\"#" \
    "$tree/scripts/run" >"$scratch/run.sh"
export XDG_DATA_HOME=$scratch/data XDG_STATE_HOME=$scratch/state XDG_RUNTIME_DIR=$scratch/run
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
service="$tree/$build/stage/bin/quillmere-service"
for ((r = 0; r <= runs; r++)); do
    t0=$(date +%s.%N)
    bash "$scratch/run.sh" >"$scratch/run.out" 2>&1 &
    pid=$!
    window=
    for _ in $(seq 3000); do
        window=$(xdotool search --onlyvisible --name '^Quillmere1\.1$' 2>/dev/null | head -1)
        [[ -n $window ]] && break
        sleep 0.01
    done
    t1=$(date +%s.%N)
    # The first run makes the certificate and installs: not a warm start.
    if ((r > 0)); then
        echo "window_s=$(echo "$t1 - $t0" | bc)"
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    for _ in $(seq 100); do
        pgrep -u "$(id -u)" -f "^$service " >/dev/null || break
        sleep 0.1
    done
    sleep 0.5
done
