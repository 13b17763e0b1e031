#!/usr/bin/env bash
# Builds the installer twice, from two copies of the sources in two fresh
# directories, for each build given, and checks that the programs are
# byte-identical.
#   check_reproducible.sh PRESET...
set -euo pipefail
source_dir=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build_copy PRESET DIR: copies the sources to DIR and builds the program there.
build_copy() {
    local preset=$1 dir=$2
    mkdir -p "$dir"
    tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$dir" -xf -
    cmake -S "$dir" --preset "$preset" -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$dir/build/$preset" --target zorvalt-install >/dev/null
}

failures=0
for preset in "$@"; do
    build_copy "$preset" "$work/first-$preset"
    build_copy "$preset" "$work/second/copy-$preset"
    program=zorvalt-install
    [ "$preset" = win32 ] && program=zorvalt-install.exe
    if cmp "$work/first-$preset/build/$preset/$program" \
        "$work/second/copy-$preset/build/$preset/$program"; then
        echo "ok   $preset: two builds give the same $(stat -c %s \
            "$work/first-$preset/build/$preset/$program") bytes"
    else
        echo "FAIL $preset: two builds of the same sources differ"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
