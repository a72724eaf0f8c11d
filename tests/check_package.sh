#!/usr/bin/env bash
# The installed qz, end to end, from an already built build folder:
#   1. `cmake --install` with --prefix and with DESTDIR puts the program and its manual page in place;
#   2. `cpack -G DEB` makes a package holding exactly those files for /usr;
#   3. the package installs with dpkg into a scratch root, whose dpkg database holds this machine's
#      entries for the packages it depends on, so a dependency this machine lacks fails the install;
#   4. the installed qz, found through PATH, compresses and expands a file back to its bytes;
#   5. man finds the installed page by name and renders it without a warning;
#   6. removing the package leaves no file behind.
# Nothing is installed into the real system. Exits 77 (skipped) when cpack or dpkg is missing.
#
# Usage: check_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)

for tool in cpack dpkg dpkg-deb dpkg-query; do
    if ! command -v "$tool" > /dev/null; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail()
{
    echo "FAILED: $*" >&2
    exit 1
}

# Regular files under a folder, relative to it, sorted.
files_under()
{
    (cd "$1" && find . -type f | sort)
}

expected_files="./bin/qz
./share/doc/qz/README.md
./share/doc/qz/format.md
./share/man/man1/qz.1"

# 1. cmake --install, once into a prefix and once staged under DESTDIR.
cmake --install "$build_dir" --prefix "$scratch/prefix" > /dev/null
[ "$(files_under "$scratch/prefix")" = "$expected_files" ] ||
    fail "cmake --install --prefix installed: $(files_under "$scratch/prefix")"
[ -x "$scratch/prefix/bin/qz" ] || fail "bin/qz is not executable"

DESTDIR="$scratch/stage" cmake --install "$build_dir" --prefix /opt/qz > /dev/null
[ "$(files_under "$scratch/stage/opt/qz")" = "$expected_files" ] ||
    fail "DESTDIR install gave: $(cd "$scratch/stage" && find . -type f)"
echo "ok: cmake --install with --prefix and with DESTDIR"

# 2. The package and its contents.
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/package" > "$scratch/cpack.log" ||
    { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
packages=("$scratch"/package/qz_*.deb)
[ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || fail "cpack made no single qz_*.deb"
package=${packages[0]}
echo "ok: cpack made $(basename "$package")"

[ "$(dpkg-deb -f "$package" Package)" = qz ] || fail "package name"
contents=$(dpkg-deb -c "$package")
listed_files=$(awk '$1 !~ /^d/ { print $6 }' <<< "$contents" | sort)
[ "$listed_files" = "$(sed 's|^\./|./usr/|' <<< "$expected_files")" ] ||
    fail "dpkg-deb -c lists: $listed_files"
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/qz$' <<< "$contents" ||
    fail "usr/bin/qz is not an executable owned by root: $contents"
echo "ok: dpkg-deb -c lists exactly usr/bin/qz, the manual page and the two documents"

# 3. A scratch root. Its dpkg database starts with this machine's entries for the packages qz
# depends on (without their file lists), so dpkg resolves the dependencies as a real install would.
root="$scratch/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
: > "$admin/status"
depends=$(dpkg-deb -f "$package" Depends)
for dependency in $(tr ',' '\n' <<< "$depends" | sed 's/([^)]*)//; s/[[:space:]]//g'); do
    dpkg-query -s "$dependency" >> "$admin/status" ||
        fail "qz depends on $dependency, which this machine does not have"
    echo >> "$admin/status"
    : > "$admin/info/$(dpkg-query -W -f='${binary:Package}' "$dependency").list"
done
dpkg --root="$root" --force-not-root -i "$package" > "$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg -i into the scratch root"; }
[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' qz)" = "install ok installed" ] ||
    fail "qz is not installed in the scratch root"
echo "ok: dpkg -i into a scratch root (depends: $depends)"

# 4. A round trip with the installed program, looked up through PATH.
[ "$(PATH="$root/usr/bin" command -v qz)" = "$root/usr/bin/qz" ] || fail "qz is not on the PATH"
work="$scratch/work"
mkdir "$work"
cp "$source_dir/tests/data/sample.txt" "$work/sample.txt"
PATH="$root/usr/bin:$PATH" qz "$work/sample.txt" "$work/sample.qz" > "$work/compress.out" ||
    fail "installed qz could not compress: $(cat "$work/compress.out")"
PATH="$root/usr/bin:$PATH" qz "$work/sample.qz" "$work/sample.back" > "$work/expand.out" ||
    fail "installed qz could not expand: $(cat "$work/expand.out")"
cmp "$work/sample.txt" "$work/sample.back" || fail "the round trip changed the file"
size=$(stat -c %s "$work/sample.txt")
grep -qx "out-size: $size  out-crc: [0-9]*" "$work/expand.out" || fail "expansion report: $(cat "$work/expand.out")"
echo "ok: the installed qz round-trips $size bytes"

# 5. The installed manual page, looked up by name as `man qz` would, and rendered.
page="$root/usr/share/man/man1/qz.1"
if command -v man > /dev/null; then
    found=$(MANPATH="$root/usr/share/man" man -w qz)
    [ "$found" = "$page" ] || fail "man -w qz gives '$found'"
    MANWIDTH=80 man --warnings=w -l "$page" > "$scratch/page.txt" 2> "$scratch/page.err" || fail "man -l"
    renderer="man -l"
else
    groff -man -ww -Tutf8 "$page" > "$scratch/page.txt" 2> "$scratch/page.err" || fail "groff"
    renderer="groff (man is not installed)"
fi
[ ! -s "$scratch/page.err" ] || { cat "$scratch/page.err"; fail "$renderer warned"; }
grep -q 'EXIT STATUS' "$scratch/page.txt" || fail "$renderer gave no page"
echo "ok: $renderer renders the installed page without warnings"

# 6. Removal.
dpkg --root="$root" --force-not-root -r qz > "$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg -r in the scratch root"; }
left=$(cd "$root" && find . -path ./var -prune -o -print)
[ "$left" = "." ] || fail "removal left: $left"
echo "ok: dpkg -r removes every file of the package"
