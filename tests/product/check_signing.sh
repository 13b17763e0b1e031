#!/usr/bin/env bash
# The release's signing step (tools/sign-exe) with a throwaway certificate
# made here: the signed copy verifies against that certificate, and not
# against another one nor once a byte of its code is changed; the program
# it was made from stays unsigned; and the signed copy still runs under
# Wine and shows its box on the display, which OK closes with exit code 0.
#   check_signing.sh PROGRAM SIGN_TOOL OBJDUMP WINE_WRAPPER OUTPUT_DIR
set -u
program=$(realpath "$1") sign_tool=$(realpath "$2") objdump=$3 wine=$(realpath "$4") out=$5
[ -n "${DISPLAY:-}" ] || { echo "SKIP: no display (tools/check gives one: tests/gui/with_display.sh)"; exit 77; }
for tool in osslsigncode openssl xdotool import; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
# shellcheck source=SCRIPTDIR/../gui/box_window.sh
. "$(dirname "$0")/../gui/box_window.sh"
display_opens || exit 1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
certificates=$(dirname "$0")/make_test_certificate.sh

failures=0 checks=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    checks=$((checks + 1))
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
verifies_with() { osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.log" 2>&1; }
fails_to_verify_with() { ! verifies_with "$@"; }
fails_to_sign_with_wrong_password() {
    ! ZV_SIGN_PKCS12="$work/signer.p12" ZV_SIGN_PASSWORD="not-$password" \
        "$sign_tool" "$program" "$work/wrong.exe" >/dev/null 2>&1 && [ ! -e "$work/wrong.exe" ]
}

password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
"$certificates" "$work" signer "$password"
"$certificates" "$work" stranger "$password"
cp "$program" "$work/unsigned.exe"

# The signed copy gets a name of its own: the box is captioned with it.
signed="$work/dist/zorvalt-install-signed.exe"
mkdir -p "$work/dist"
check "the signing step signs with the certificate from the environment" \
    env ZV_SIGN_PKCS12="$work/signer.p12" ZV_SIGN_PASSWORD="$password" \
    "$sign_tool" "$program" "$signed"
check "the signed copy verifies against the signing certificate" \
    verifies_with "$signed" "$work/signer.pem"
check "the signed copy does not verify against another certificate" \
    fails_to_verify_with "$signed" "$work/stranger.pem"
check "a wrong password signs nothing" \
    fails_to_sign_with_wrong_password
check "the program itself is left unsigned and unchanged" \
    fails_to_verify_with "$program" "$work/signer.pem"
check "the program's bytes are those of the build" cmp -s "$program" "$work/unsigned.exe"

# One byte of the code changed: the signature no longer holds.
tampered="$work/tampered.exe"
cp "$signed" "$tampered"
text_offset=$((0x$("$objdump" -h "$signed" |
    awk '$2 == ".text" { print $6; exit }') + 64))
printf '\x90' | dd of="$tampered" bs=1 seek="$text_offset" conv=notrunc status=none
check "a copy with one byte of its code changed does not verify" \
    fails_to_verify_with "$tampered" "$work/signer.pem"

# The signed copy under Wine, on the display: the box, captioned with the
# copy's name, while the tree is sorted; OK ends it with exit code 0.
shows_its_box() {
    local dist="$work/dist" caption window rc=0
    echo header >"$dist/zorvalt.h"
    echo library >"$dist/zorvalt.lib"
    caption=$(basename "$signed")
    (cd "$dist" && ZV_KEEP_DISPLAY=1 exec "$wine" "$signed") &
    local pid=$!
    if ! window=$(box_window "$caption" "$pid"); then
        kill "$pid" 2>/dev/null
        return 1
    fi
    [ -f "$dist/INCLUDE/zorvalt.h" ] && [ -f "$dist/LIB/zorvalt.lib" ] || rc=1
    import -window root "$out/box-signed.png" || rc=1
    xdotool windowfocus --sync "$window" key Return
    timeout 30 tail --pid="$pid" -f /dev/null || rc=1
    wait "$pid" || rc=1
    return "$rc"
}
check "the signed copy runs under Wine and shows its box; OK ends it with 0" shows_its_box

echo "signing: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
