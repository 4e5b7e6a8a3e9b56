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
# Stands in for the window: says it is open, and runs until told to close.
touch "$QUILL_TEST_WINDOWS/$QUILL_TEST_WINDOW.open"
while [[ ! -e $QUILL_TEST_WINDOWS/$QUILL_TEST_WINDOW.close ]]; do sleep 0.1; done
WINDOW
port=$(free_port) || fail "no free port"
sed -i "s/^port=.*/port=$port/" "$prefix/share/quillmere/service.conf"

export QUILL_TEST_WINDOWS="$windows"
export XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" XDG_RUNTIME_DIR="$work/run"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
cert="$XDG_DATA_HOME/quillmere/service.crt"
log="$XDG_STATE_HOME/quillmere/service.log"
# Whatever happens, every stand-in window closes, and with the last one the service goes.
cleanups+=("touch '$windows/a.close' '$windows/b.close' '$windows/c.close' '$windows/d.close'")

declare -A launcher
open_window() {
    QUILL_TEST_WINDOW=$1 "$prefix/bin/quillmere-launch" &
    launcher[$1]=$!
    wait_until 60 test -e "$windows/$1.open" || fail "window $1 did not open"
}
close_window() {
    touch "$windows/$1.close"
    wait "${launcher[$1]}" || fail "the launcher of window $1 failed"
}
up() { answers "$port" "$cert"; }
down() { ! up; }
started() { grep -c "listening on" "$log" || true; }

# The window opens at once; the service comes up behind it.
open_window a
wait_until 30 up || fail "the launcher did not start the service"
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
close_window c
wait_until 10 down || fail "the new service outlived its window"

# A service started by hand is only used, never stopped.
"$prefix/bin/quillmere-service" --quiet >"$work/by-hand.log" 2>&1 &
by_hand=$!
cleanups+=("kill $by_hand 2>/dev/null; wait $by_hand 2>/dev/null")
wait_until 60 up || fail "the service started by hand did not answer: $(cat "$work/by-hand.log")"
open_window d
close_window d
sleep 1.5
up || fail "the launcher stopped a service it had not started"
[[ $(started) == 2 ]] || fail "the launcher started a service beside the one started by hand"
echo "the service stayed while a window used it, and went with the last one"
