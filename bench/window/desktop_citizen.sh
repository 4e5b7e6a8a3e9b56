#!/bin/bash
# The installed tool on a desktop, timed the way a user meets it: quillmere-launch from the PATH
# (the installed package), on an X server with openbox, driven by keys as a user drives it.
#   reopen      a face check of an address that never answers is under way; the window is closed
#               a second later and the launcher started again at once: seconds until the new
#               window is shown, and until the old service is gone
#   revived     the service is killed under an open window with both photos set; Ctrl+Return:
#               seconds from the press to the merged picture
#   unstartable the service cannot start (its data folder cannot be made); a face check of an
#               address: seconds from its Return to the "unreachable" box
#   bench/window/desktop_citizen.sh [runs]     (SHOTS=folder keeps screenshots of the results)
# Needs the package installed (sudo apt-get install ./build/quillmere_*.deb), Xvfb, openbox,
# xdotool and ImageMagick's import and compare. Uses display :57 and the service's own port, so
# no other Quillmere may run meanwhile.
set -uo pipefail
runs=${1:-5}
display=:57
for tool in quillmere-launch Xvfb openbox xdotool import compare python3 curl; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
samples=/usr/share/quillmere/samples
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quill-citizen.XXXXXX")
started=()
cleanup() {
    pkill -f "^/usr/bin/quillmere( |$)" 2>/dev/null
    pkill -f "^/usr/bin/quillmere-service " 2>/dev/null
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf -- "$scratch"
}
trap cleanup EXIT

export DISPLAY=$display
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
started+=($!)
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
openbox --sm-disable >/dev/null 2>&1 &
started+=($!)
sleep 1

# A user of our own: certificate, log and lock in the scratch folder.
export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/data XDG_STATE_HOME=$scratch/home/state
export XDG_RUNTIME_DIR=$scratch/run
mkdir -p "$HOME" && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
cert=$XDG_DATA_HOME/quillmere/service.crt
port=$(sed -n 's/^ *port *= *\([0-9]*\) *$/\1/p' /usr/share/quillmere/service.conf | tail -n 1)
probe=/portal-pc-node/dist/1610627249473/images/technology/face-merge/tpl2.png

# An address that accepts and never answers.
python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 47958)); s.listen(64); held = []
while True:
    held.append(s.accept()[0])
' &
started+=($!)

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
window_id() { xdotool search --onlyvisible --name '^Quillmere1\.1$' 2>/dev/null | head -n 1; }
service_pids() { pgrep -f "^/usr/bin/quillmere-service " | tr '\n' ' '; }
wait_for() {  # wait_for SECONDS COMMAND...: polls every 20 ms
    local deadline=$(($(date +%s%N) + ${1%.*} * 1000000000))
    shift
    until "$@"; do
        (($(date +%s%N) > deadline)) && return 1
        sleep 0.02
    done
}
answers() {
    [[ -s $cert ]] && curl -s -f -o /dev/null --max-time 2 --noproxy '*' --cacert "$cert" \
        "https://127.0.0.1:$port$probe"
}
no_window() { [[ -z $(window_id) ]]; }
has_window() { [[ -n $(window_id) ]]; }
no_service() { [[ -z $(service_pids) ]]; }
close_window() {
    local w
    w=$(window_id)
    [[ -n $w ]] || return 0
    xdotool windowactivate --sync "$w" 2>/dev/null
    xdotool key --clearmodifiers alt+F4
    wait_for 10 no_window
}
merged_box() { import -window "$(window_id)" -crop 494x310+314+98 +repage "$1" 2>/dev/null; }
box_changed() {
    merged_box "$scratch/now.png" &&
        [[ $(compare -metric AE "$scratch/before.png" "$scratch/now.png" null: 2>&1) -gt 20000 ]]
}
unreachable_box() {
    xdotool search --onlyvisible --name . 2>/dev/null | while read -r w; do
        [[ $w == "$(window_id)" ]] && continue
        xdotool getwindowname "$w"
    done | grep -q .
}

echo "== reopen after a busy close"
quillmere-launch >/dev/null 2>&1 &
wait_for 30 has_window && wait_for 60 answers || { echo "no first window or service" >&2; exit 1; }
close_window
wait_for 10 no_service
for ((r = 1; r <= runs; r++)); do
    quillmere-launch >/dev/null 2>&1 &
    wait_for 30 has_window && wait_for 60 answers || { echo "no window or service" >&2; exit 1; }
    old=$(service_pids)
    sleep 0.5
    # The template's URL上传 is the second stop of the Tab order; its box takes the address.
    xdotool windowactivate --sync "$(window_id)"
    xdotool key --clearmodifiers Tab space
    sleep 0.5
    xdotool type --delay 5 "http://127.0.0.1:47958/portrait.jpg"
    xdotool key --clearmodifiers Return
    sleep 1
    close_window
    t0=$(now)
    quillmere-launch >/dev/null 2>&1 &
    wait_for 30 has_window
    shown=$(since "$t0")
    wait_for 60 answers || echo "run $r: no service answers after the reopen" >&2
    answered=$(since "$t0")
    # The old service goes once it sees no window, unless the new window came first and keeps it.
    fate="kept by the new window"
    for pid in $old; do
        if wait_for 3 test ! -e "/proc/$pid"; then
            fate="gone"
        fi
    done
    printf 'reopen run %d: window shown %.3f s, a service answers %.3f s, old service %s\n' \
        "$r" "$shown" "$answered" "$fate"
    close_window
    wait_for 10 no_service
done

echo "== a merge after the service was killed"
for ((r = 1; r <= runs; r++)); do
    quillmere-launch "$samples/astronaut.png" "$samples/grace_hopper.png" >/dev/null 2>&1 &
    wait_for 30 has_window && wait_for 60 answers || { echo "no window or service" >&2; exit 1; }
    sleep 3  # both photos checked
    merged_box "$scratch/before.png"
    pkill -KILL -f "^/usr/bin/quillmere-service "
    wait_for 10 no_service
    xdotool windowactivate --sync "$(window_id)"
    t0=$(now)
    xdotool key --clearmodifiers ctrl+Return
    if wait_for 60 box_changed; then
        [[ -n ${SHOTS:-} ]] && sleep 0.5 && import -window root "$SHOTS/revived_$r.png"
        printf 'revived run %d: press to merged picture %.3f s\n' "$r" "$(since "$t0")"
    else
        echo "revived run $r: no merged picture within 60 s"
    fi
    close_window
    wait_for 10 no_service
done

echo "== the unreachable box when the service cannot start"
for ((r = 1; r <= runs; r++)); do
    # A data folder under a file cannot be made: the service cannot make its certificate.
    XDG_DATA_HOME=/dev/null/quillmere quillmere-launch >/dev/null 2>&1 &
    wait_for 30 has_window || { echo "no window" >&2; exit 1; }
    sleep 2
    # No photo can be set without the service: the action is the template's face check of an
    # address, which the service would fetch.
    xdotool windowactivate --sync "$(window_id)"
    xdotool key --clearmodifiers Tab space
    sleep 0.5
    xdotool type --delay 5 "http://127.0.0.1:47958/portrait.jpg"
    t0=$(now)
    xdotool key --clearmodifiers Return
    if wait_for 30 unreachable_box; then
        [[ -n ${SHOTS:-} ]] && import -window root "$SHOTS/unstartable_$r.png"
        printf 'unstartable run %d: press to box %.3f s\n' "$r" "$(since "$t0")"
    else
        echo "unstartable run $r: no box within 30 s"
    fi
    xdotool key --clearmodifiers Return
    sleep 0.3
    close_window
done
