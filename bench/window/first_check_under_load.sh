#!/bin/bash
# How long the first face check after start waits, on a quiet machine and with busy processes
# beside the service, as a user meets it: the service is started as the launcher starts it, the
# check is sent as soon as the service answers (when the window would appear), and the time from
# that press to the verdict is what the user waits. Each run is a fresh process.
#   bench/window/first_check_under_load.sh [service executable] [busy processes] [runs] [port]
# e.g. bench/window/first_check_under_load.sh build/service/quillmere-service 4 3 47941
set -uo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
service=${1:-$tree/build/service/quillmere-service}
busy=${2:-4} runs=${3:-3} port=${4:-47941}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quill-first-check.XXXXXX")
started=()
cleanup() {
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    rm -rf -- "$scratch"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >/dev/null 2>&1 || exit 1
base64 -w0 "$tree/assets/samples/grace_hopper.png" >"$scratch/image.b64"
url=https://127.0.0.1:$port

now() { date +%s.%N; }

# One session: seconds from exec to the first answer, and from the first press to its verdict.
session() {
    local t0 t1 t2 reply pid
    t0=$(now)
    "$service" --port "$port" --cert "$scratch/cert.pem" --key "$scratch/key.pem" \
        --assets "$tree/assets/samples" 2>"$scratch/service.log" &
    pid=$!
    until curl -s -o /dev/null --cacert "$scratch/cert.pem" \
        "$url/portal-pc-node/dist/1610627249473/images/technology/face-merge/tpl2.png"; do
        sleep 0.02
    done
    t1=$(now)
    reply=$(curl -s --cacert "$scratch/cert.pem" --max-time 120 "$url/aidemo" \
        --data-urlencode type=face --data-urlencode image_type=BASE64 \
        --data-urlencode "image@$scratch/image.b64")
    t2=$(now)
    kill "$pid"
    wait "$pid" 2>/dev/null
    case $reply in *SUCCESS*) ;; *) echo "face check failed: $reply" >&2 ;; esac
    echo "$(echo "$t1 - $t0" | bc) $(echo "$t2 - $t1" | bc)"
}

measure() {
    local label=$1 n=$2 i line
    for ((i = 0; i < n; i++)); do
        sh -c 'while :; do :; done' &
        started+=($!)
    done
    for ((i = 0; i < runs; i++)); do
        line=$(session)
        printf '%-22s answer %6.3f s  first check %6.3f s\n' "$label" ${line}
    done
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    started=()
}

measure quiet 0
measure "$busy busy processes" "$busy"
