#!/bin/bash
# An install moved to another prefix: nothing in it names the build or source folder, both
# programs tell their version without a display, and the service finds its data beside itself,
# makes the user's certificate on first start and answers a face check. Options still override
# the data it finds.
#   installed_service_test.sh <cmake> <build folder> <source folder> <version>
cmake=$1 build=$2 source=$3 version=$4
work_name=moved-install
. "$(dirname "$0")/test_lib.sh"
[[ -n $sample_path ]] || fail "QUILL_TEMPLATE_SAMPLE_PATH: the test sets it from the build"

"$cmake" --install "$build" --prefix "$work/first" --strip >/dev/null
mv "$work/first" "$work/moved"
prefix="$work/moved"

if named=$(grep -rlF -e "$source" -e "$build" "$prefix"); then
    fail "installed files name the build or source folder: $named"
fi
[[ $(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/quillmere" --version) == "quillmere $version" ]] ||
    fail "quillmere --version"
[[ $("$prefix/bin/quillmere-service" --version) == "quillmere-service $version" ]] ||
    fail "quillmere-service --version"

export XDG_DATA_HOME="$work/home/data"
cert="$XDG_DATA_HOME/quillmere/service.crt"

# start_service LOG ARGS...: runs the installed service on any free port; sets service_pid and
# service_port once it listens.
start_service() {
    local log=$1
    shift
    "$prefix/bin/quillmere-service" --port 0 --quiet "$@" >"$log" 2>&1 &
    service_pid=$!
    cleanups+=("kill $service_pid 2>/dev/null; wait $service_pid 2>/dev/null")
    listening() { grep -q "listening on" "$log" || ! kill -0 "$service_pid" 2>/dev/null; }
    wait_until 60 listening || fail "the service did not start: $(cat "$log")"
    service_port=$(sed -n 's|.*listening on https://127.0.0.1:\([0-9]*\) .*|\1|p' "$log")
    [[ -n $service_port ]] || fail "the service did not start: $(cat "$log")"
}
stop_service() {
    kill "$service_pid"
    wait "$service_pid" || true
}

start_service "$work/service.log"
[[ -s $cert ]] || fail "no certificate made on first start"
[[ $(stat -c %a "$XDG_DATA_HOME/quillmere") == 700 ]] || fail "the data folder is not 0700"
[[ $(stat -c %a "$XDG_DATA_HOME/quillmere/service.key") == 600 ]] || fail "the key is not 0600"
extensions=$(openssl x509 -in "$cert" -noout -ext basicConstraints,extendedKeyUsage,subjectAltName)
for expected in "CA:FALSE" "TLS Web Server Authentication" "IP Address:127.0.0.1" "DNS:localhost"; do
    grep -qF "$expected" <<<"$extensions" || fail "the certificate lacks $expected: $extensions"
done

curl --silent --fail --noproxy '*' --cacert "$cert" --output "$work/sample.png" \
    "https://127.0.0.1:$service_port$sample_path" || fail "no sample from the moved install"
cmp -s "$work/sample.png" "$source/assets/samples/astronaut.png" || fail "the wrong sample"

face_check_body "$source/assets/samples/grace_hopper.png" >"$work/body"
reply=$(curl --silent --noproxy '*' --cacert "$cert" --data-binary @"$work/body" \
    "https://127.0.0.1:$service_port/aidemo")
grep -q SUCCESS <<<"$reply" || fail "the face check found no face: $reply"
stop_service

# --assets still overrides the photographs the install brings.
mkdir "$work/swapped"
cp "$source/assets/samples/grace_hopper.png" "$work/swapped/astronaut.png"
cp "$source/assets/samples/astronaut.png" "$work/swapped/grace_hopper.png"
start_service "$work/swapped.log" --assets "$work/swapped"
curl --silent --fail --noproxy '*' --cacert "$cert" --output "$work/swapped.png" \
    "https://127.0.0.1:$service_port$sample_path" || fail "no sample with --assets"
cmp -s "$work/swapped.png" "$source/assets/samples/grace_hopper.png" || fail "--assets was ignored"
stop_service
echo "the moved install serves its own data"
