#!/usr/bin/env bash
# Checks a release directory (tools/release): the ZIP of the Windows
# product and the .deb of the POSIX port, named with the project's version,
# and SHA256SUMS naming exactly those two with their true sums. The ZIP
# holds the program and the user's README in a directory of its name; the
# .deb installs the program, stripped, answering --version with the
# project's version, and its man page. With CA_FILE the program in the ZIP
# must carry a signature that verifies against it; without, none.
#   check_release.sh DIR [CA_FILE]
set -u
dir=$(realpath "$1") ca=${2:-}
version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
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
check "the ZIP holds the program and README.txt in $top/" \
    equal "$(unzip -Z1 "$dir/$zip" 2>/dev/null | grep -v '/$' | sort | xargs)" \
    "$top/README.txt $top/zorvalt-install.exe"
unzip -q "$dir/$zip" -d "$work/zip" 2>/dev/null
program=$work/zip/$top/zorvalt-install.exe
check "the program in the ZIP is the Windows GUI program" \
    grep -q '^PE32 executable (GUI) Intel 80386' <<<"$(file -b "$program")"
check "the README names the version" grep -q "version $version\\b" "$work/zip/$top/README.txt"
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

echo "release: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
