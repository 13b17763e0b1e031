#!/usr/bin/env bash
# Checks the Windows product's file format, PE flags, imports, manifest,
# version information, icon and size. The version must be the project's
# (project() in CMakeLists.txt) wherever the program carries one.
#   check_product.sh EXE OBJDUMP
set -u
exe=$1 objdump=$2
failures=0 checks=0
check() { # check DESCRIPTION COMMAND...: one check, named by what it proves
    local what=$1
    shift
    checks=$((checks + 1))
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
headers=$("$objdump" -p "$exe")
has_header() { grep -Eq "$1" <<<"$headers"; }
in_file() { LC_ALL=C grep -aqF "$1" "$exe"; }
# A UTF-16 text of the resources, as grep -P sees it: each letter then a
# zero byte (sed's & writes each letter back, which ${//} cannot).
# shellcheck disable=SC2001
in_file_utf16() { LC_ALL=C grep -aqP "$(sed 's/./&\\x00/g' <<<"$1")" "$exe"; }

format=$(file -b "$exe")
echo "format: $format"
check "PE32 GUI program for Intel 80386" [ "${format#PE32 executable (GUI) Intel 80386}" != "$format" ]
check "GUI subsystem" has_header '^Subsystem[[:space:]]+00000002'
check "no time stamp in the header (reproducible)" has_header '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970'
for flag in DYNAMIC_BASE NX_COMPAT TERMINAL_SERVICE_AWARE; do
    check "PE flag $flag" has_header "^[[:space:]]+$flag\$"
done

imports=$(sed -n 's/^\tDLL Name: //p' <<<"$headers" | tr '[:lower:]' '[:upper:]' | sort -u | xargs)
echo "imports: $imports"
check "imports only KERNEL32, USER32 and msvcrt" [ "$imports" = "KERNEL32.DLL MSVCRT.DLL USER32.DLL" ]
# SetDefaultDllDirectories is missing on Windows 7 without KB2533623: an
# import of it would keep the program from starting there.
import_table=$(sed -n '/^\tDLL Name/,/^$/p' <<<"$headers")
looked_up_not_imported() {
    ! grep -q "SetDefaultDllDirectories" <<<"$import_table" &&
        grep -q "GetProcAddress" <<<"$import_table"
}
check "SetDefaultDllDirectories resolved at run time, not imported" looked_up_not_imported

check "manifest: runs as the invoking user" in_file 'requestedExecutionLevel level="asInvoker"'
check "manifest: UTF-8 code page" \
    in_file '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>'
check "manifest: long paths" \
    in_file '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>'
check "manifest: common controls 6" \
    in_file 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="x86" publicKeyToken="6595b64144ccf1df"'
check "manifest: DPI aware" in_file '>true/pm</dpiAware>'
check "manifest: per-monitor DPI awareness v2" in_file '>PerMonitorV2</dpiAwareness>'
check "version information" in_file_utf16 "OriginalFilename"

version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
echo "project version: $version"
check "manifest: the program's assembly has the project's version" \
    in_file "name=\"Zorvalt.Installer\" version=\"$version.0\""
# The version resource's texts, one a line: each key, then its value.
texts=$(wrestool -x --raw --type=16 "$exe" | iconv -f UTF-16LE -t UTF-8 2>/dev/null |
    tr -c '[:print:]' '\n' | grep -v '^.\?$')
value_of() { grep -A1 -xF "$1" <<<"$texts" | sed -n 2p; }
for key in FileVersion ProductVersion; do
    check "version information: $key $version" [ "$(value_of "$key")" = "$version" ]
done
check "version information: LegalCopyright" \
    grep -q '^Copyright (C) [0-9]\{4\} .' <<<"$(value_of LegalCopyright)"
# The fixed part: file and product version as numbers, after its signature
# 0xFEEF04BD and the structure's version (four bytes).
fixed_versions() {
    wrestool -x --raw --type=16 "$exe" | od -An -tx1 -v | tr -d '\n' |
        sed -n 's/.* bd 04 ef fe\( [0-9a-f]\{2\}\)\{4\}\(\( [0-9a-f]\{2\}\)\{16\}\).*/\2/p'
}
IFS=. read -r major minor patch <<<"$version"
le16() { printf '%02x %02x' $(($1 & 255)) $(($1 >> 8)); }
expected_fixed=" $(le16 "$minor") $(le16 "$major") 00 00 $(le16 "$patch")"
check "version information: FILEVERSION and PRODUCTVERSION $version.0" \
    [ "$(fixed_versions)" = "$expected_fixed$expected_fixed" ]

# The application icon: one icon group whose images are the sizes Windows
# shows (16 and 32 in lists and title bars, 48 and 256 in Explorer's
# views), each 32 bits with alpha, each a drawing rather than a blank.
icon_work=$(mktemp -d)
trap 'rm -rf "$icon_work"' EXIT
wrestool -x --type=14 "$exe" -o "$icon_work/icon.ico" 2>/dev/null
icon_sizes=$(icotool -l "$icon_work/icon.ico" 2>/dev/null |
    sed -n 's/.*--width=\([0-9]*\) --height=\1 --bit-depth=32 .*/\1/p' | sort -n | xargs)
echo "icon sizes: ${icon_sizes:-none}"
check "icon: 16, 32, 48 and 256 pixels, 32 bits" [ "$icon_sizes" = "16 32 48 256" ]
drawn() {
    icotool -x -o "$icon_work" "$icon_work/icon.ico" || return 1
    local image colours
    for image in "$icon_work"/icon_*.png; do
        colours=$(identify -format '%k' "$image") || return 1
        [ "$colours" -ge 3 ] || return 1
    done
}
check "icon: every image is drawn (at least 3 colours)" drawn

size=$(stat -c %s "$exe")
echo "size: $size bytes"
check "at most 48 KB" [ "$size" -le $((48 * 1024)) ]

echo "product: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
