#!/usr/bin/env bash
# Checks the Windows product's file format, PE flags, imports, manifest,
# version information and size.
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
check "manifest: common controls 6" \
    in_file 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="x86" publicKeyToken="6595b64144ccf1df"'
check "manifest: DPI aware" in_file '>true/pm</dpiAware>'
check "manifest: per-monitor DPI awareness v2" in_file '>PerMonitorV2</dpiAwareness>'
check "version information" in_file_utf16 "OriginalFilename"

size=$(stat -c %s "$exe")
echo "size: $size bytes"
check "at most 48 KB" [ "$size" -le $((48 * 1024)) ]

echo "product: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
