#!/usr/bin/env bash
# Finding a program's box on the display, for the tests that show it
# (sourced by gui_test.sh and check_signing.sh).

# How long a box may take to appear. Alone, the first one takes a few
# seconds; on a machine busy with other builds and tests, Wine's start can
# take many times that.
box_wait=${ZV_BOX_WAIT:-120}

# display_opens: says so and fails where the display cannot be used.
display_opens() {
    if ! xdotool getdisplaygeometry >/dev/null 2>&1; then
        echo "FAIL: the display '$DISPLAY' cannot be opened"
        return 1
    fi
}

# box_window CAPTION PID: prints the window of the box captioned CAPTION
# once it is up. Fails with the reason on standard error where process PID
# ends first, or where no such window appears within box_wait seconds.
box_window() {
    local caption=$1 pid=$2 window deadline=$((SECONDS + box_wait))
    while :; do
        window=$(xdotool search --name "^${caption//./\\.}\$" 2>/dev/null | head -n 1)
        if [ -n "$window" ]; then
            echo "$window"
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "no window captioned $caption appeared: the program ended first" >&2
            return 1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "no window captioned $caption appeared within $box_wait s (ZV_BOX_WAIT)" >&2
            return 1
        fi
        sleep 0.2
    done
}
