#!/usr/bin/env bash
# Runs the Windows product for real on the display it is given (tools/check
# gives the Windows tests one through with_display.sh): the box appears
# captioned with the program's file name while the tree is already sorted,
# a screenshot is saved, and pressing OK ends the process with exit code
# 0. The same again with a command line that quotes the program path and
# ends in a space; and once more with a uxtheme.dll planted beside the
# program and in the start directory, which must not be loaded, while a
# program that does not restrict its DLL search (the control) does load it.
#   gui_test.sh PROGRAM LAUNCHER SHOW_BOX PLANTED_DLL WINE_WRAPPER OUTPUT_DIR
set -u
program=$(realpath "$1") launcher=$(realpath "$2") show_box=$(realpath "$3")
planted_dll=$(realpath "$4") wine=$(realpath "$5") out=$6
[ -n "${DISPLAY:-}" ] || { echo "SKIP: no display (tools/check gives one: tests/gui/with_display.sh)"; exit 77; }
for tool in xdotool import; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
# shellcheck source=SCRIPTDIR/box_window.sh
. "$(dirname "$0")/box_window.sh"
display_opens || exit 1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZV_KEEP_DISPLAY=1

failures=0 checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# press_ok_and_wait NAME WINDOW PID: presses OK and checks that the process
# then ends with exit code 0. On a loaded machine a box can be mapped before
# it takes keys: while it is still up, OK is pressed again.
press_ok_and_wait() {
    local name=$1 window=$2 pid=$3 rc=0 tries=0
    while [ "$tries" -lt 5 ] && kill -0 "$pid" 2>/dev/null; do
        xdotool windowfocus --sync "$window" key Return 2>/dev/null
        timeout 10 tail --pid="$pid" -f /dev/null && break
        tries=$((tries + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        fail "$name: the process did not end after OK"
        kill "$pid"
    fi
    wait "$pid" || rc=$?
    [ "$rc" -eq 0 ] || fail "$name: exit code $rc after OK"
}

# new_distribution NAME: a small distribution to start in.
new_distribution() {
    local dist="$work/$1"
    mkdir -p "$dist"
    echo header >"$dist/zorvalt.h"
    echo demo >"$dist/showcase.h"
    echo library >"$dist/zorvalt.lib"
    echo "$dist"
}

# check_box NAME SCREENSHOT COMMAND...: runs COMMAND in a fresh distribution
# and checks the box and the tree while it is up.
check_box() {
    local name=$1 shot=$2
    shift 2
    checks=$((checks + 1))
    local dist exe window title
    dist=$(new_distribution "$name")
    (cd "$dist" && exec "$@") &
    local pid=$!
    exe=$(basename "$program")
    if ! window=$(box_window "$exe" "$pid" 2>"$work/why"); then
        fail "$name: $(cat "$work/why")"
        kill "$pid" 2>/dev/null
        return
    fi
    title=$(xdotool getwindowname "$window")
    [ "$title" = "$exe" ] || fail "$name: caption is '$title', expected '$exe'"
    if ! { [ -f "$dist/INCLUDE/zorvalt.h" ] && [ -f "$dist/LIB/zorvalt.lib" ] &&
        [ -f "$dist/showcase.h" ] && [ ! -e "$dist/zorvalt.h" ]; }; then
        fail "$name: the tree is not sorted while the box is up"
    fi
    import -window root "$out/$shot" || fail "$name: no screenshot"
    [ -s "$out/$shot" ] || fail "$name: empty screenshot"
    press_ok_and_wait "$name" "$window" "$pid"
    echo "$name: caption '$title', screenshot $out/$shot"
}

# run_beside_planted_dll NAME EXE CAPTION: copies EXE into a download folder
# beside a planted uxtheme.dll, starts it in a distribution that holds one
# too, with Wine told to prefer a uxtheme.dll found by the search order, as
# Windows does; prints whether the planted DLL was loaded ("loaded" or
# "not loaded") once the box is up and dismissed, or why no box came up.
run_beside_planted_dll() {
    local name=$1 exe=$2 caption=$3
    local downloads="$work/$name-downloads" dist window
    mkdir -p "$downloads"
    cp "$exe" "$planted_dll" "$downloads/"
    dist=$(new_distribution "$name")
    cp "$planted_dll" "$dist/"
    local marker="$work/$name-marker"
    (cd "$dist" && ZV_PLANTED_MARKER="Z:${marker//\//\\}" WINEDLLOVERRIDES="uxtheme=n,b" \
        exec "$wine" "$downloads/$(basename "$exe")") &
    local pid=$!
    if ! window=$(box_window "$caption" "$pid" 2>"$work/why"); then
        kill "$pid" 2>/dev/null
        cat "$work/why"
        return
    fi
    press_ok_and_wait "$name" "$window" "$pid"
    [ -e "$marker" ] && echo loaded || echo "not loaded"
}

check_box plain box.png "$wine" "$program"
check_box quoted box-quoted.png "$wine" "$launcher" "Z:${program//\//\\}"

checks=$((checks + 2))
control=$(run_beside_planted_dll control "$show_box" show_box.exe | tail -n 1)
product=$(run_beside_planted_dll product "$program" "$(basename "$program")" | tail -n 1)
echo "planted uxtheme.dll: control program $control, installer $product"
[ "$control" = loaded ] ||
    fail "the control program did not load the planted DLL ($control): the trial proves nothing here"
[ "$product" = "not loaded" ] || fail "the installer: '$product', expected 'not loaded'"

echo "gui: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
