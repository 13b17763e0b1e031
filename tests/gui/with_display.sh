#!/usr/bin/env bash
# Runs a command on a virtual display of its own (Xvfb) and ends the display
# afterwards; the command's exit code is the script's. tools/check runs the
# Windows tests so: those that show the real box use the display.
#
# The server picks a free display number itself (-displayfd) once it holds
# its sockets. xvfb-run -a guesses one from the lock files in /tmp instead:
# two runs at once on a shared machine, or a chroot whose /tmp lacks the
# host's lock files while the socket names are shared with it, can guess
# the same number, and the tests then meet a display that is not theirs
# ("Can't open display").
#   with_display.sh COMMAND [ARGS...]
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: with_display.sh COMMAND [ARGS...]" >&2; exit 2; }
# The server's start, bounded for a loaded machine.
bound=${ZV_DISPLAY_WAIT:-60}

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvalt-display.XXXXXX")
server=
# The server makes the directory of X's sockets where none is yet (a fresh
# chroot); it goes again if it is empty afterwards.
sockets=/tmp/.X11-unix made_sockets=
[ -d "$sockets" ] || made_sockets=yes
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    rm -rf "$work"
    if [ -n "$made_sockets" ]; then rmdir "$sockets" 2>/dev/null; fi
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$work/server.log" &
server=$!
deadline=$((SECONDS + bound))
until grep -q '^[0-9]' "$work/display"; do
    if ! kill -0 "$server" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
        echo "with_display.sh: Xvfb did not start within $bound s; its log:" >&2
        cat "$work/server.log" >&2
        exit 1
    fi
    sleep 0.1
done
display=:$(head -n 1 "$work/display")
echo "virtual display $display"
DISPLAY=$display "$@"
