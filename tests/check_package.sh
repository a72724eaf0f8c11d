#!/usr/bin/env bash
# The installed qz, end to end, from an already built build folder:
#   1. `cmake --install` with --prefix and with DESTDIR puts every file in place: the dynamically
#      linked program, the gzipped manual page and documents (gzip -9n), the copyright file and
#      the magic entry, each with the contents of its source;
#   2. `cpack -G DEB` makes a package holding exactly those files for /usr, whose Depends field
#      names the packages of the shared libraries the packaged qz loads, with versions;
#   3. packing is reproducible: the time stamps are SOURCE_DATE_EPOCH, or the last commit's time
#      when it is unset, and a second build of the same tree in another folder packs the same bytes;
#   4. lintian reports no error and no warning on the package;
#   5. the package installs with dpkg into a scratch root, whose dpkg database holds this machine's
#      entries for the packages it depends on, so a dependency this machine lacks fails the install;
#   6. the installed qz, found through PATH, compresses and expands a file back to its bytes, the
#      installed magic entry makes `file -m` name the compressed file, and the links and paths of
#      the installed README lead to installed files;
#   7. man finds the installed page by name and renders it without a warning;
#   8. removing the package leaves no file behind.
# Nothing of qz is installed into the real system. lintian, file and dpkg-dev are installed from
# Debian's packages when they are missing and this runs as root; the lintian and file steps are
# skipped with a message when that fails. Exits 77 (skipped) when cpack, dpkg or dpkg-shlibdeps is
# missing.
#
# Usage: check_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
# Packing without SOURCE_DATE_EPOCH is one of the cases checked.
unset SOURCE_DATE_EPOCH

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail()
{
    echo "FAILED: $*" >&2
    exit 1
}

# Installs a Debian package from the archive (root only): true when it is installed afterwards.
# The package lists are brought up to date only when the first try fails.
apt_install()
{
    local package=$1 log="$scratch/apt-$1.log"
    [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null || return 1
    local install=(apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=120 "$package")
    DEBIAN_FRONTEND=noninteractive "${install[@]}" > "$log" 2>&1 && return 0
    apt-get update -qq -o DPkg::Lock::Timeout=120 >> "$log" 2>&1 &&
        DEBIAN_FRONTEND=noninteractive "${install[@]}" >> "$log" 2>&1
}

# True when TOOL is on PATH, installing PACKAGE for it first if need be.
have_tool()
{
    local tool=$1 package=$2
    command -v "$tool" > /dev/null && return 0
    echo "note: $tool is missing; installing $package"
    apt_install "$package" && command -v "$tool" > /dev/null
}

for tool in cpack dpkg dpkg-deb dpkg-query gzip readelf; do
    if ! command -v "$tool" > /dev/null; then
        echo "skipped: $tool is not installed"
        exit 77
    fi
done
if ! have_tool dpkg-shlibdeps dpkg-dev; then
    echo "skipped: dpkg-shlibdeps (dpkg-dev), which works out the package's dependencies, is not installed"
    exit 77
fi

# A value from the build folder's CMake cache.
cache_value()
{
    sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"
}

# Regular files under a folder, relative to it, sorted.
files_under()
{
    (cd "$1" && find . -type f | sort)
}

expected_files="./bin/qz
./share/doc/qz/README.md.gz
./share/doc/qz/changelog.gz
./share/doc/qz/copyright
./share/doc/qz/format.md.gz
./share/doc/qz/qz.magic
./share/man/man1/qz.1.gz"

# Each installed document and the source file it comes from.
documents="share/doc/qz/README.md.gz packaging/README.md
share/doc/qz/changelog.gz packaging/changelog
share/doc/qz/copyright packaging/copyright
share/doc/qz/format.md.gz docs/format.md
share/doc/qz/qz.magic packaging/qz.magic
share/man/man1/qz.1.gz man/qz.1"

# Fails unless the documents under PREFIX hold their sources, the .gz ones as gzip -9n writes
# them: no file name and no time stamp in the header (flags 0, time 0), best compression (2).
check_documents()
{
    local prefix=$1 installed source header
    while read -r installed source; do
        if [[ $installed == *.gz ]]; then
            header=$(od -An -tx1 -N10 "$prefix/$installed" | tr -d ' \n')
            [[ $header == 1f8b08000000000002* ]] ||
                fail "$installed has the gzip header $header, not that of gzip -9n"
            gzip -dc "$prefix/$installed" | cmp -s - "$source_dir/$source" ||
                fail "$installed does not hold $source"
        else
            cmp -s "$prefix/$installed" "$source_dir/$source" || fail "$installed is not $source"
        fi
    done <<< "$documents"
}

# 1. cmake --install, once into a prefix and once staged under DESTDIR.
cmake --install "$build_dir" --component program --prefix "$scratch/prefix" > /dev/null
[ "$(files_under "$scratch/prefix")" = "$expected_files" ] ||
    fail "cmake --install --prefix installed: $(files_under "$scratch/prefix")"
[ -x "$scratch/prefix/bin/qz" ] || fail "bin/qz is not executable"
# (The output of a command goes to grep -q only through a variable: grep stops reading at the
# first match, and with pipefail the writer's SIGPIPE would fail the check.)
dynamic_section=$(readelf -d "$scratch/prefix/bin/qz")
grep -q '(NEEDED)' <<< "$dynamic_section" || fail "the installed qz is not dynamically linked"
check_documents "$scratch/prefix"

DESTDIR="$scratch/stage" cmake --install "$build_dir" --component program --prefix /opt/qz > /dev/null
[ "$(files_under "$scratch/stage/opt/qz")" = "$expected_files" ] ||
    fail "DESTDIR install gave: $(cd "$scratch/stage" && find . -type f)"
echo "ok: cmake --install with --prefix and with DESTDIR: a dynamically linked qz and the documents, gzip -9n"

# 2. The package and its contents.
pack()
{
    local config=$1 output=$2
    cpack -G DEB --config "$config" -B "$output" > "$output.log" 2>&1 ||
        { cat "$output.log" >&2; fail "cpack -G DEB"; }
    local made=("$output"/qz_*.deb)
    [ ${#made[@]} -eq 1 ] && [ -f "${made[0]}" ] || fail "cpack made no single qz_*.deb in $output"
    printf '%s\n' "${made[0]}"
}
package=$(pack "$build_dir/CPackConfig.cmake" "$scratch/package")
echo "ok: cpack made $(basename "$package")"

[ "$(dpkg-deb -f "$package" Package)" = qz ] || fail "package name"
contents=$(dpkg-deb -c "$package")
listed_files=$(awk '$1 !~ /^d/ { print $6 }' <<< "$contents" | sort)
[ "$listed_files" = "$(sed 's|^\./|./usr/|' <<< "$expected_files")" ] ||
    fail "dpkg-deb -c lists: $listed_files"
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/qz$' <<< "$contents" ||
    fail "usr/bin/qz is not an executable owned by root: $contents"
echo "ok: dpkg-deb -c lists exactly usr/bin/qz, the manual page and the five documents"

# The packages that hold the shared libraries the packaged qz names (NEEDED), found where the
# dynamic loader finds them on this machine.
unpacked="$scratch/unpacked"
dpkg-deb -x "$package" "$unpacked"
needed=$(readelf -d "$unpacked/usr/bin/qz" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
[ -n "$needed" ] || fail "the packaged qz names no shared library"
loaded=$(ldd "$unpacked/usr/bin/qz")
library_packages=$(for library in $needed; do
        path=$(awk -v name="$library" '$1 == name && $2 == "=>" { print $3 }' <<< "$loaded")
        [ -n "$path" ] || fail "ldd does not find $library"
        owner=$(dpkg-query -S "$path" 2> /dev/null || dpkg-query -S "$(realpath "$path")" 2> /dev/null) ||
            fail "no package of this machine holds $path"
        sed 's/:.*//' <<< "$owner"
    done | sort -u)
depends=$(dpkg-deb -f "$package" Depends)
depends_packages=$(tr ',' '\n' <<< "$depends" | sed 's/([^)]*)//; s/[[:space:]]//g' | sort -u)
[ "$depends_packages" = "$library_packages" ] ||
    fail "Depends: $depends, but the libraries qz loads come from: $(echo $library_packages)"
versioned='^[a-z0-9.+-]+ \(>= [^)]+\)$'
while read -r dependency; do
    [[ $dependency =~ $versioned ]] || fail "dependency without a version: '$dependency'"
done < <(tr ',' '\n' <<< "$depends" | sed 's/^ *//')
info=$(dpkg-deb -I "$package")
grep -qxF " Depends: $depends" <<< "$info" || fail "dpkg-deb -I does not show Depends: $depends"
echo "ok: dpkg-deb -I shows Depends: $depends, the packages of $(echo $needed)"

# 3. Reproducible packing. The time stamps of the packed files:
packed_times()
{
    dpkg-deb --fsys-tarfile "$1" | tar -t -v --numeric-owner --full-time -f - |
        awk '{ print $4 " " $5 }' | sort -u
}
as_packed_time()
{
    TZ=UTC0 date -d "@$1" '+%F %T'
}
if commit_time=$(git -C "$source_dir" log -1 --format=%ct 2> /dev/null); then
    [ "$(TZ=UTC0 packed_times "$package")" = "$(as_packed_time "$commit_time")" ] ||
        fail "without SOURCE_DATE_EPOCH the files carry $(TZ=UTC0 packed_times "$package"), not the last commit's time"
    echo "ok: without SOURCE_DATE_EPOCH every packed file carries the last commit's time"
else
    echo "note: $source_dir is not a git checkout; the last commit's time is not checked"
fi
epoch_package=$(SOURCE_DATE_EPOCH=1000000000 pack "$build_dir/CPackConfig.cmake" "$scratch/package-epoch")
[ "$(TZ=UTC0 packed_times "$epoch_package")" = "$(as_packed_time 1000000000)" ] ||
    fail "with SOURCE_DATE_EPOCH=1000000000 the files carry $(TZ=UTC0 packed_times "$epoch_package")"
echo "ok: with SOURCE_DATE_EPOCH set every packed file carries that time"

# A second build of the same tree, in another folder, with the settings of the first.
rebuild="$scratch/rebuild"
cmake -S "$source_dir" -B "$rebuild" -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE="$(cache_value CMAKE_BUILD_TYPE)" \
    -DCMAKE_CXX_COMPILER="$(cache_value CMAKE_CXX_COMPILER)" \
    -DCMAKE_CXX_FLAGS="$(cache_value CMAKE_CXX_FLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(cache_value CMAKE_EXE_LINKER_FLAGS)" \
    -DQZ_SANITIZE="$(cache_value QZ_SANITIZE)" \
    -DQZ_STATIC="$(cache_value QZ_STATIC)" \
    -DQZ_PACKAGE_CONTACT="$(cache_value QZ_PACKAGE_CONTACT)" > "$scratch/rebuild.log" 2>&1 &&
    cmake --build "$rebuild" -j 4 >> "$scratch/rebuild.log" 2>&1 ||
    { cat "$scratch/rebuild.log"; fail "the second build"; }
second_package=$(pack "$rebuild/CPackConfig.cmake" "$scratch/package-again")
cmp "$package" "$second_package" ||
    fail "a second build in another folder packs other bytes than the first"
echo "ok: a second build of the tree in another folder packs the same bytes ($(stat -c %s "$package") bytes)"

# 4. lintian: no error, no warning; the informational tags are printed.
if have_tool lintian lintian; then
    lintian --fail-on error,warning --display-info --pedantic "$package" > "$scratch/lintian.txt" 2>&1 ||
        { cat "$scratch/lintian.txt"; fail "lintian reports an error or a warning"; }
    tags=$(grep -v '^running with root privileges' "$scratch/lintian.txt" || true)
    echo "ok: lintian $(lintian --version | awk '{ print $2 }'): no error, no warning${tags:+; the other tags:}"
    [ -z "$tags" ] || sed 's/^/    /' <<< "$tags"
else
    echo "skipped: lintian is not installed and could not be installed; the package is not linted"
fi

# 5. A scratch root. Its dpkg database starts with this machine's entries for the packages qz
# depends on (without their file lists), so dpkg resolves the dependencies as a real install would.
root="$scratch/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
: > "$admin/status"
for dependency in $depends_packages; do
    dpkg-query -s "$dependency" >> "$admin/status" ||
        fail "qz depends on $dependency, which this machine does not have"
    echo >> "$admin/status"
    : > "$admin/info/$(dpkg-query -W -f='${binary:Package}' "$dependency").list"
done
dpkg --root="$root" --force-not-root -i "$package" > "$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg -i into the scratch root"; }
[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' qz)" = "install ok installed" ] ||
    fail "qz is not installed in the scratch root"
check_documents "$root/usr"
echo "ok: dpkg -i into a scratch root (depends: $depends); every installed file holds its source"

# 6. A round trip with the installed program, looked up through PATH.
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

# The magic entry, alone and in front of the system's own magic (which takes a compressed file for
# an MS-DOS program): it names the compressed file and its original size, and only that file.
magic="$root/usr/share/doc/qz/qz.magic"
if have_tool file file; then
    expected="qz compressed data, original size $size bytes"
    for magic_path in "$magic" "$magic:/usr/share/misc/magic"; do
        [ "$(file -b -m "$magic_path" "$work/sample.qz")" = "$expected" ] ||
            fail "file -m $magic_path says: $(file -b -m "$magic_path" "$work/sample.qz")"
        [[ $(file -b -m "$magic_path" "$work/sample.txt") != qz* ]] ||
            fail "file -m $magic_path takes the text for a qz file"
    done
    echo "ok: file -m with the installed magic entry says \"$expected\""
else
    echo "skipped: file is not installed and could not be installed; the magic entry is not tried"
fi

# The installed README's links and the installed paths it names lead to installed files.
readme="$scratch/README.md"
gzip -dc "$root/usr/share/doc/qz/README.md.gz" > "$readme"
links=$(grep -o '](\([^)]*\))' "$readme" | sed 's/^](//; s/)$//' || true)
[ -n "$links" ] || fail "the installed README has no links"
for link in $links; do
    [[ $link != *://* ]] || continue
    [ -e "$root/usr/share/doc/qz/$link" ] || fail "the installed README links to $link, which is not installed"
done
for path in $(grep -o '/usr/share/doc/qz/[A-Za-z0-9._-]*' "$readme" | sort -u); do
    [ -e "$root$path" ] || fail "the installed README names $path, which is not installed"
done
echo "ok: the installed README's links lead to installed files: $(echo $links)"

# 7. The installed manual page, looked up by name as `man qz` would, and rendered.
page="$root/usr/share/man/man1/qz.1.gz"
if command -v man > /dev/null; then
    found=$(MANPATH="$root/usr/share/man" man -w qz)
    [ "$found" = "$page" ] || fail "man -w qz gives '$found'"
    MANWIDTH=80 man --warnings=w -l "$page" > "$scratch/page.txt" 2> "$scratch/page.err" || fail "man -l"
    renderer="man -l"
else
    gzip -dc "$page" | groff -man -ww -Tutf8 > "$scratch/page.txt" 2> "$scratch/page.err" || fail "groff"
    renderer="groff (man is not installed)"
fi
[ ! -s "$scratch/page.err" ] || { cat "$scratch/page.err"; fail "$renderer warned"; }
grep -q 'EXIT STATUS' "$scratch/page.txt" || fail "$renderer gave no page"
echo "ok: $renderer renders the installed page without warnings"

# 8. Removal.
dpkg --root="$root" --force-not-root -r qz > "$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg -r in the scratch root"; }
left=$(cd "$root" && find . -path ./var -prune -o -print)
[ "$left" = "." ] || fail "removal left: $left"
echo "ok: dpkg -r removes every file of the package"
