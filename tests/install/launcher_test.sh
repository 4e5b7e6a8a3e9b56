#!/bin/bash
# The launcher that the menu entry runs: it opens the window at once and starts the service behind
# it unless one of ours answers, keeps it while any window started through it still runs, and lets
# it stop once the last one has closed. A service started by hand is left alone. Stand-in windows
# take the real one's place.
#   launcher_test.sh <cmake> <build folder>
cmake=$1 build=$2
work_name=launcher
. "$(dirname "$0")/test_lib.sh"

prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
windows="$work/windows"
mkdir -p "$windows"
cat >"$prefix/bin/quillmere" <<'WINDOW'
#!/bin/bash
# Stands in for the window: says it is open, with what the launcher told it, and runs until told
# to close, noting any child it was left with besides its own sleeps.
me="$QUILL_TEST_WINDOWS/$QUILL_TEST_WINDOW"
echo "${QUILLMERE_LAUNCHER:-} ${QUILLMERE_SERVICE_PID:-}" >"$me.env"
echo "$*" >"$me.args"
touch "$me.open"
while [[ ! -e $me.close ]]; do
    ps --ppid $$ -o stat=,comm= | grep -v -e ' sleep$' -e ' ps$' -e ' grep$' >>"$me.children"
    sleep 0.1
done
WINDOW
port=$(free_port) || fail "no free port"
sed -i "s/^port=.*/port=$port/" "$prefix/share/quillmere/service.conf"

export QUILL_TEST_WINDOWS="$windows"
export XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/run"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
cert="$XDG_DATA_HOME/quillmere/service.crt"
log="$XDG_STATE_HOME/quillmere/service.log"
# Whatever happens, every stand-in window closes, and with the last one the service goes.
cleanups+=("touch $(printf "'$windows/%s.close' " a b c d e f g)")

declare -A launcher
open_window() {
    QUILL_TEST_WINDOW=$1 "$prefix/bin/quillmere-launch" "${@:2}" &
    launcher[$1]=$!
    wait_until 60 test -e "$windows/$1.open" || fail "window $1 did not open"
}
close_window() {
    touch "$windows/$1.close"
    wait "${launcher[$1]}" || fail "the launcher of window $1 failed"
    # The service is nobody's child here: the window never has a process to reap.
    [[ ! -s $windows/$1.children ]] || fail "window $1 had children: $(sort -u "$windows/$1.children")"
}
up() { answers "$port" "$cert"; }
down() { ! up; }
started() { grep -c "listening on" "$log" || true; }

# The window opens at once; the service comes up behind it. The window learns where the launcher
# is and which service it started, and gets the photos it was given.
open_window a "$work/one photo.jpg" two.png
wait_until 30 up || fail "the launcher did not start the service"
read -r told_launcher told_pid <"$windows/a.env"
[[ $told_launcher == "$prefix/bin/quillmere-launch" ]] || fail "the window was told '$told_launcher'"
[[ -n $told_pid ]] && kill -0 "$told_pid" || fail "the window was told no running service: '$told_pid'"
[[ $(cat "$windows/a.args") == "$work/one photo.jpg two.png" ]] || fail "the photos were not passed on"
open_window b
[[ $(started) == 1 ]] || fail "the second window started a service of its own"

close_window a
sleep 1.5
up || fail "the service stopped under the second window"

close_window b
wait_until 10 down || fail "the service outlived its last window"
grep -q "no window uses the service any more" "$log" || fail "the service gave no reason to stop"

# The next window starts a new one, which goes with it again.
open_window c
wait_until 30 up || fail "the third window's service did not come up"
[[ $(started) == 2 ]] || fail "the third window found no service of its own"

# A service that died under a window is started again the way the window asks for it, and is
# waited for: it answers when the launcher returns.
read -r _ service_pid <"$windows/c.env"
kill "$service_pid"
wait_until 10 down || fail "the service did not die"
"$prefix/bin/quillmere-launch" --start-service || fail "the service was not started again"
up || fail "the service started again did not answer when the launcher returned"
[[ $(started) == 3 ]] || fail "no new service was started"
# One that answers already is only used.
"$prefix/bin/quillmere-launch" --start-service || fail "a running service counted as a failure"
[[ $(started) == 3 ]] || fail "a second service was started beside one that answers"
close_window c
wait_until 10 down || fail "the new service outlived its window"

# Two launchers at once: both may start a service; one service answers, and the loser leaves no
# child behind in either window.
for w in e f; do
    QUILL_TEST_WINDOW=$w "$prefix/bin/quillmere-launch" &
    launcher[$w]=$!
done
wait_until 60 test -e "$windows/e.open" -a -e "$windows/f.open" || fail "two windows did not open"
wait_until 30 up || fail "no service came up for two windows started together"
sleep 2
close_window e
close_window f
wait_until 10 down || fail "the service outlived the two windows"

# A service started by hand is only used, never stopped.
started_before_by_hand=$(started)
"$prefix/bin/quillmere-service" --quiet >"$work/by-hand.log" 2>&1 &
by_hand=$!
cleanups+=("kill $by_hand 2>/dev/null; wait $by_hand 2>/dev/null")
wait_until 60 up || fail "the service started by hand did not answer: $(cat "$work/by-hand.log")"
open_window d
close_window d
sleep 1.5
up || fail "the launcher stopped a service it had not started"
[[ $(started) == $started_before_by_hand ]] ||
    fail "the launcher started a service beside the one started by hand"
echo "the service stayed while a window used it, and went with the last one"
