# Shared by the install tests: a scratch folder removed at exit, bounded waits, and the face
# service's answers. Source it after setting `work_name`.
set -euo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/quill-${work_name:-install}.XXXXXX")
# Where the service answers a sample: CTest sets it from the build for the tests that ask for one.
# The package check sources this file too, and asks only for face checks.
sample_path=${QUILL_TEMPLATE_SAMPLE_PATH:-}
cleanups=()

on_exit() {
    local status=$?
    local step
    for step in "${cleanups[@]}"; do
        eval "$step" || true
    done
    # A service of this test that outlived it: its command line names the scratch folder.
    local proc
    for proc in /proc/[0-9]*; do
        if tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -qF -- "$work"; then
            kill -KILL "${proc#/proc/}" 2>/dev/null || true
        fi
    done
    rm -rf -- "$work"
    exit "$status"
}
trap on_exit EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# wait_until SECONDS COMMAND...: true as soon as COMMAND succeeds, false after SECONDS.
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# answers PORT CERT: a service that proves itself with CERT serves the sample on PORT.
answers() {
    [[ -n $sample_path ]] || fail "QUILL_TEMPLATE_SAMPLE_PATH: the test sets it from the build"
    [[ -s $2 ]] && curl --silent --fail --output /dev/null --max-time 2 --noproxy '*' \
        --cacert "$2" "https://127.0.0.1:$1$sample_path"
}

# A port nothing listens on right now.
free_port() {
    local port
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# The face check's form body for a photograph, as the window sends it.
face_check_body() {
    local photo
    photo=$(base64 -w0 "$1" | sed 's/+/%2B/g; s|/|%2F|g; s/=/%3D/g')
    printf 'type=face&image_type=BASE64&image=data%%3Aimage%%2Fpng%%3Bbase64%%2C%s' "$photo"
}
