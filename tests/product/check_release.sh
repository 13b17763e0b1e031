#!/usr/bin/env bash
# Checks a release directory (tools/release): the ZIP of the Windows
# product and the .deb of the POSIX port, named with the project's version,
# and SHA256SUMS naming exactly those two with their true sums. The ZIP
# holds the program, the user's README and the licence in a directory of
# its name; the .deb installs the program, stripped, answering --version
# with the project's version, its man page and the licence as Debian's
# machine-readable copyright file, names a maintainer with an address, and
# passes lintian without an error or a warning. With CA_FILE the program in
# the ZIP must carry a signature that verifies against it; without, none.
#   check_release.sh DIR [CA_FILE]
set -u
dir=$(realpath "$1") ca=${2:-}
sources=$(realpath "$(dirname "$0")/../..")
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$sources/CMakeLists.txt")
arch=$(dpkg --print-architecture)
zip=zorvalt-install-$version-win32.zip deb=zorvalt-install_${version}_$arch.deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0 checks=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    checks=$((checks + 1))
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
equal() { [ "$1" = "$2" ] || { echo "  '$1' is not '$2'"; return 1; }; }

check "$zip and $deb are there" [ -f "$dir/$zip" ] && [ -f "$dir/$deb" ]
check "SHA256SUMS names exactly the two packages" \
    equal "$(awk '{ print $2 }' "$dir/SHA256SUMS" 2>/dev/null | LC_ALL=C sort | xargs)" "$zip $deb"
true_sums() { (cd "$dir" && sha256sum --quiet --strict -c SHA256SUMS); }
check "SHA256SUMS holds their true sums" true_sums

top=zorvalt-install-$version-win32
check "the ZIP holds the program, README.txt and LICENSE.txt in $top/" \
    equal "$(unzip -Z1 "$dir/$zip" 2>/dev/null | grep -v '/$' | LC_ALL=C sort | xargs)" \
    "$top/LICENSE.txt $top/README.txt $top/zorvalt-install.exe"
unzip -q "$dir/$zip" -d "$work/zip" 2>/dev/null
program=$work/zip/$top/zorvalt-install.exe
check "the program in the ZIP is the Windows GUI program" \
    grep -q '^PE32 executable (GUI) Intel 80386' <<<"$(file -b "$program")"
check "the README names the version" grep -q "version $version\\b" "$work/zip/$top/README.txt"
zip_licence_is_ours() { cmp -s <(tr -d '\r' <"$work/zip/$top/LICENSE.txt") "$sources/LICENSE"; }
check "the ZIP's LICENSE.txt is the project's LICENSE" zip_licence_is_ours
if [ -n "$ca" ]; then
    verifies() { osslsigncode verify -CAfile "$ca" -in "$program" >/dev/null 2>&1; }
    check "the program in the ZIP is signed and verifies" verifies
else
    unsigned() { ! osslsigncode extract-signature -in "$program" -out "$work/sig" >/dev/null 2>&1; }
    check "the program in the ZIP is unsigned" unsigned
fi

field() { dpkg-deb -f "$dir/$deb" "$1" 2>/dev/null; }
check "the .deb: package zorvalt-install, version $version, $arch" \
    equal "$(field Package) $(field Version) $(field Architecture)" "zorvalt-install $version $arch"
check "the .deb depends on the C library" grep -q 'libc6 (>=' <<<"$(field Depends)"
lacks_cxx_library() { ! grep -q libstdc++ <<<"$(field Depends)"; }
check "the .deb does not depend on the C++ library" lacks_cxx_library
dpkg-deb -x "$dir/$deb" "$work/deb" 2>/dev/null
check "the .deb's program answers --version with $version" \
    equal "$("$work/deb/usr/bin/zorvalt-install" --version 2>&1)" "zorvalt-install $version"
check "the .deb's program is stripped" \
    grep -q ', stripped' <<<"$(file -b "$work/deb/usr/bin/zorvalt-install")"
man_page=$work/deb/usr/share/man/man1/zorvalt-install.1.gz
man_text=$(zcat "$man_page" 2>/dev/null)
check "the .deb's man page is the program's, with its version" \
    grep -q "^\.TH ZORVALT-INSTALL \"1\" .*\"zorvalt-install $version\"" <<<"$man_text"
has_options_and_exit_status() {
    grep -qF '\-\-help' <<<"$man_text" && grep -qF '\-\-version' <<<"$man_text" &&
        grep -q '^\.SH "EXIT STATUS"' <<<"$man_text"
}
check "the .deb's man page has the options and the exit status" has_options_and_exit_status

check "the .deb's maintainer has an address" grep -q '^[^<>]* <[^<>@ ]\+@[^<>@ ]\+>$' <<<"$(field Maintainer)"
copyright=$work/deb/usr/share/doc/zorvalt-install/copyright
# The lines of the copyright file's Expat licence text, each indented and
# none blank.
licence_lines() { sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2; }
# That text as LICENSE words it: one space less, " ." as an empty line.
permission_of_copyright() { licence_lines | sed 's/^ //; s/^\.$//'; }
permission_of_licence() { sed '1,/^Copyright (C) /d' "$sources/LICENSE" | sed '1{/^$/d}'; }
is_machine_readable_licence() {
    head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
        grep -qx 'Files: \*' "$copyright" && grep -q '^Copyright: [0-9]\{4\} .' "$copyright" &&
        [ -n "$(permission_of_licence)" ] && ! licence_lines | grep -qvx ' .*[^[:space:]].*' &&
        equal "$(permission_of_copyright)" "$(permission_of_licence)"
}
check "the .deb's copyright file is the licence in Debian's machine-readable format" \
    is_machine_readable_licence
# Errors and warnings fail; the informational tags are shown. Lintian
# leaves temporary files behind: they go into this check's directory.
check "lintian finds neither an error nor a warning in the .deb" \
    env TMPDIR="$work" lintian --fail-on error,warning --display-info "$dir/$deb"

echo "release: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
