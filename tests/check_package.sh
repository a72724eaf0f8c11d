#!/usr/bin/env bash
# The installed qz and libqz, end to end, from an already built build folder:
#   1. `cmake --install` with --prefix and with DESTDIR puts every file of the program in place: the
#      dynamically linked program, the gzipped manual page and documents (gzip -9n), the copyright
#      file and the magic entry, each with the contents of its source;
#   2. `cpack -G DEB` makes the three packages qz, libqz1 and libqz-dev, with the same bytes at
#      umask 022, 002 and 077, each holding exactly its files for /usr with Debian's modes; qz and
#      libqz1 depend, with versions, on the packages of the shared libraries they load, libqz-dev
#      on libqz1 of its own version; the Multi-Arch fields and libqz1's shlibs file;
#   3. packing is reproducible: the time stamps are SOURCE_DATE_EPOCH, or the last commit's time
#      when it is unset, and a second build of the same tree in another folder packs the same bytes;
#   4. lintian reports no error and no warning on any of the three;
#   5. the three install together with dpkg into a scratch root, whose dpkg database holds this
#      machine's entries for the packages they depend on, so a dependency this machine lacks fails
#      the install;
#   6. the installed qz, found through PATH, compresses and expands a file back to its bytes, the
#      installed magic entry makes `file -m` name the compressed file, and the links and paths of
#      the installed README lead to installed files; the example program, built with the installed
#      qz.pc and header and run on the installed libqz.so.1, writes the program's bytes;
#   7. man finds the installed pages qz(1) and qz(3) by name and renders them without a warning;
#   8. dpkg refuses to remove libqz1 while libqz-dev needs it; removing the three leaves no file.
# Nothing of qz is installed into the real system. lintian, file, pkg-config and dpkg-dev are
# installed from Debian's packages when they are missing and this runs as root; the lintian, file
# and example steps are skipped with a message when that fails. Exits 77 (skipped) when cpack,
# dpkg or dpkg-shlibdeps is missing.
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

# 2. The packages and their contents.
package_names="qz libqz1 libqz-dev"
version=$(cache_value CMAKE_PROJECT_VERSION)
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
build_type=$(cache_value CMAKE_BUILD_TYPE | tr '[:upper:]' '[:lower:]')

# Packs the build folder of CONFIG into the folder OUTPUT, under the umask MASK (022 by default).
pack()
{
    local config=$1 output=$2 mask=${3:-022} name made
    (umask "$mask" && cpack -G DEB --config "$config" -B "$output") > "$output.log" 2>&1 ||
        { cat "$output.log" >&2; fail "cpack -G DEB at umask $mask"; }
    for name in $package_names; do
        made=("$output/${name}_"*.deb)
        [ ${#made[@]} -eq 1 ] && [ -f "${made[0]}" ] || fail "cpack made no single ${name}_*.deb in $output"
    done
}

# The .deb of package NAME in the folder FOLDER.
package_file()
{
    local made=("$2/${1}_"*.deb)
    printf '%s\n' "${made[0]}"
}

# Fails unless each package in the folder SECOND has the bytes of the one in FIRST; WHAT, after
# the package's name, says what differs.
same_packages()
{
    local first=$1 second=$2 what=$3 name
    for name in $package_names; do
        cmp -s "$(package_file "$name" "$first")" "$(package_file "$name" "$second")" || {
            diff <(dpkg-deb -c "$(package_file "$name" "$first")") \
                 <(dpkg-deb -c "$(package_file "$name" "$second")") >&2 || true
            fail "$name $what"
        }
    done
}

packages="$scratch/packages"
pack "$build_dir/CPackConfig.cmake" "$packages"
for mask in 002 077; do
    pack "$build_dir/CPackConfig.cmake" "$scratch/packages-$mask" "$mask"
    same_packages "$packages" "$scratch/packages-$mask" "packed at umask $mask has other bytes than at 022"
done
package=$(package_file qz "$packages")
library_package=$(package_file libqz1 "$packages")
development_package=$(package_file libqz-dev "$packages")
sums=$(cd "$packages" && sha256sum -- *.deb | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, substr($1, 1, 12) }')
echo "ok: cpack packs the same bytes at umask 022, 002 and 077: $sums"

for name in $package_names; do
    [ "$(dpkg-deb -f "$(package_file "$name" "$packages")" Package)" = "$name" ] || fail "package name of $name"
done

# Fails unless the package PACKAGE lists exactly the files and links EXPECTED (paths under ./usr,
# sorted), everything owned by root, the folders rwxr-xr-x and the files rw-r--r-- except
# EXECUTABLE, which is rwxr-xr-x.
check_listing()
{
    local package=$1 expected=$2 executable=${3:-} contents listed modes
    contents=$(dpkg-deb -c "$package")
    listed=$(awk '$1 !~ /^d/ { print $6 }' <<< "$contents" | sort)
    [ "$listed" = "$(sort <<< "$expected")" ] || fail "dpkg-deb -c $(basename "$package") lists: $listed"
    modes=$(awk -v executable="$executable" '
        $2 != "root/root" { print "owner " $2 ": " $6 }
        $1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1 " " $6 }
        $1 ~ /^-/ && $1 != ($6 == executable ? "-rwxr-xr-x" : "-rw-r--r--") { print $1 " " $6 }' <<< "$contents")
    [ -z "$modes" ] || fail "$(basename "$package") packs: $modes"
}
check_listing "$package" "$(sed 's|^\./|./usr/|' <<< "$expected_files")" ./usr/bin/qz
check_listing "$library_package" "./usr/$libdir/libqz.so.1
./usr/$libdir/libqz.so.$version
./usr/share/doc/libqz1/changelog.gz
./usr/share/doc/libqz1/copyright"
check_listing "$development_package" "./usr/include/qz.h
./usr/$libdir/cmake/qz/qzConfig.cmake
./usr/$libdir/cmake/qz/qzConfigVersion.cmake
./usr/$libdir/cmake/qz/qzTargets-$build_type.cmake
./usr/$libdir/cmake/qz/qzTargets.cmake
./usr/$libdir/libqz.a
./usr/$libdir/libqz.so
./usr/$libdir/pkgconfig/qz.pc
./usr/share/doc/libqz-dev/changelog.gz
./usr/share/doc/libqz-dev/copyright
./usr/share/man/man3/qz.3.gz"
echo "ok: dpkg-deb -c lists exactly the files of each package, owned by root, with Debian's modes"

# The Depends field of PACKAGE names the packages that hold the shared libraries its file BINARY
# (a path in the package) names (NEEDED), found where the dynamic loader finds them on this
# machine, each with a version. Prints those packages.
check_library_depends()
{
    local package=$1 binary=$2 unpacked needed loaded library path owner library_packages depends
    local depends_packages dependency info
    unpacked="$scratch/unpacked-$(dpkg-deb -f "$package" Package)"
    dpkg-deb -x "$package" "$unpacked"
    needed=$(readelf -d "$unpacked/$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    [ -n "$needed" ] || fail "the packaged $binary names no shared library"
    loaded=$(ldd "$unpacked/$binary")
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
        fail "$(basename "$package"): Depends: $depends, but the libraries $binary loads come from: $(echo $library_packages)"
    local versioned='^[a-z0-9.+-]+ \(>= [^)]+\)$'
    while read -r dependency; do
        [[ $dependency =~ $versioned ]] || fail "dependency without a version: '$dependency'"
    done < <(tr ',' '\n' <<< "$depends" | sed 's/^ *//')
    info=$(dpkg-deb -I "$package")
    grep -qxF " Depends: $depends" <<< "$info" || fail "dpkg-deb -I does not show Depends: $depends"
    echo "$library_packages"
}
depends_packages=$( (check_library_depends "$package" usr/bin/qz
                     check_library_depends "$library_package" "usr/$libdir/libqz.so.$version") | sort -u)
[ "$(dpkg-deb -f "$development_package" Depends)" = "libqz1 (= $version)" ] ||
    fail "libqz-dev: Depends: $(dpkg-deb -f "$development_package" Depends)"
echo "ok: qz and libqz1 depend, with versions, on the packages of the libraries they load" \
     "($(echo $depends_packages)); libqz-dev on libqz1 (= $version)"

for name_field in "qz foreign" "libqz1 same" "libqz-dev same"; do
    read -r name field <<< "$name_field"
    [ "$(dpkg-deb -f "$(package_file "$name" "$packages")" Multi-Arch)" = "$field" ] ||
        fail "$name: Multi-Arch: $(dpkg-deb -f "$(package_file "$name" "$packages")" Multi-Arch)"
done
control="$scratch/library-control"
dpkg-deb -e "$library_package" "$control"
[ "$(cat "$control/shlibs")" = "libqz 1 libqz1 (>= $version)" ] || fail "libqz1's shlibs: $(cat "$control/shlibs")"
[ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] || fail "libqz1 has maintainer scripts"
echo "ok: Multi-Arch foreign (qz) and same (libqz1, libqz-dev); libqz1's shlibs, and no maintainer scripts"

# 3. Reproducible packing. The time stamps of the packed files:
packed_times()
{
    local name
    for name in $package_names; do
        dpkg-deb --fsys-tarfile "$(package_file "$name" "$1")" | tar -t -v --numeric-owner --full-time -f - |
            awk '{ print $4 " " $5 }'
    done | sort -u
}
as_packed_time()
{
    TZ=UTC0 date -d "@$1" '+%F %T'
}
if commit_time=$(git -C "$source_dir" log -1 --format=%ct 2> /dev/null); then
    [ "$(TZ=UTC0 packed_times "$packages")" = "$(as_packed_time "$commit_time")" ] ||
        fail "without SOURCE_DATE_EPOCH the files carry $(TZ=UTC0 packed_times "$packages"), not the last commit's time"
    echo "ok: without SOURCE_DATE_EPOCH every packed file carries the last commit's time"
else
    echo "note: $source_dir is not a git checkout; the last commit's time is not checked"
fi
SOURCE_DATE_EPOCH=1000000000 pack "$build_dir/CPackConfig.cmake" "$scratch/packages-epoch"
[ "$(TZ=UTC0 packed_times "$scratch/packages-epoch")" = "$(as_packed_time 1000000000)" ] ||
    fail "with SOURCE_DATE_EPOCH=1000000000 the files carry $(TZ=UTC0 packed_times "$scratch/packages-epoch")"
echo "ok: with SOURCE_DATE_EPOCH set every packed file carries that time"

# A second build of the same tree, in another folder, with the settings of the first.
rebuild="$scratch/rebuild"
cmake -S "$source_dir" -B "$rebuild" -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCHMARKS=OFF \
    -DCMAKE_BUILD_TYPE="$(cache_value CMAKE_BUILD_TYPE)" \
    -DCMAKE_C_COMPILER="$(cache_value CMAKE_C_COMPILER)" \
    -DCMAKE_CXX_COMPILER="$(cache_value CMAKE_CXX_COMPILER)" \
    -DCMAKE_C_FLAGS="$(cache_value CMAKE_C_FLAGS)" \
    -DCMAKE_CXX_FLAGS="$(cache_value CMAKE_CXX_FLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(cache_value CMAKE_EXE_LINKER_FLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(cache_value CMAKE_SHARED_LINKER_FLAGS)" \
    -DQZ_SANITIZE="$(cache_value QZ_SANITIZE)" \
    -DQZ_STATIC="$(cache_value QZ_STATIC)" \
    -DQZ_PACKAGE_CONTACT="$(cache_value QZ_PACKAGE_CONTACT)" > "$scratch/rebuild.log" 2>&1 &&
    cmake --build "$rebuild" -j 4 >> "$scratch/rebuild.log" 2>&1 ||
    { cat "$scratch/rebuild.log"; fail "the second build"; }
pack "$rebuild/CPackConfig.cmake" "$scratch/packages-again"
same_packages "$packages" "$scratch/packages-again" "packed by a second build in another folder has other bytes"
echo "ok: a second build of the tree in another folder packs the same bytes"

# 4. lintian: no error, no warning; the informational tags are printed. The bytes are the same at
# every umask, so one run for each package stands for all three.
if have_tool lintian lintian; then
    for name in $package_names; do
        lintian --fail-on error,warning --display-info --pedantic "$(package_file "$name" "$packages")" \
            > "$scratch/lintian.txt" 2>&1 || { cat "$scratch/lintian.txt"; fail "lintian reports an error or a warning on $name"; }
        tags=$(grep -v '^running with root privileges' "$scratch/lintian.txt" || true)
        echo "ok: lintian $(lintian --version | awk '{ print $2 }') on $name: no error, no warning${tags:+; the other tags:}"
        [ -z "$tags" ] || sed 's/^/    /' <<< "$tags"
    done
else
    echo "skipped: lintian is not installed and could not be installed; the packages are not linted"
fi

# 5. A scratch root. Its dpkg database starts with this machine's entries for the packages qz and
# libqz1 depend on (without their file lists), so dpkg resolves the dependencies as a real install
# would.
root="$scratch/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
: > "$admin/status"
for dependency in $depends_packages; do
    dpkg-query -s "$dependency" >> "$admin/status" ||
        fail "a package depends on $dependency, which this machine does not have"
    echo >> "$admin/status"
    : > "$admin/info/$(dpkg-query -W -f='${binary:Package}' "$dependency").list"
done
in_root()
{
    dpkg --root="$root" --force-not-root "$@" > "$scratch/dpkg.log" 2>&1
}
in_root -i "$package" "$library_package" "$development_package" ||
    { cat "$scratch/dpkg.log"; fail "dpkg -i of the three packages into the scratch root"; }
for name in $package_names; do
    [ "$(dpkg-query --admindir="$admin" -W -f='${Status}' "$name")" = "install ok installed" ] ||
        fail "$name is not installed in the scratch root"
done
check_documents "$root/usr"
echo "ok: dpkg -i of the three into a scratch root; every installed document of qz holds its source"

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

# The library from the scratch root: the example program, compiled with the installed qz.pc (its
# paths moved under the root by PKG_CONFIG_SYSROOT_DIR) and the installed header alone, linked
# with and loading the installed libqz.so.1.
compiler=$(cache_value CMAKE_C_COMPILER)
if have_tool pkg-config pkgconf && command -v "$compiler" > /dev/null; then
    flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/$libdir/pkgconfig" \
            pkg-config --cflags --libs qz | sed 's/[[:space:]]*$//') ||
        fail "pkg-config does not find the installed qz.pc"
    [ "$flags" = "-I$root/usr/include -L$root/usr/$libdir -lqz" ] || fail "pkg-config --cflags --libs qz: $flags"
    # shellcheck disable=SC2086 # the flags are words
    "$compiler" "$source_dir/examples/qz_file.c" $flags -o "$work/qz_file" 2> "$work/compile.err" ||
        { cat "$work/compile.err"; fail "the example does not build against the installed libqz-dev"; }
    loaded=$(LD_LIBRARY_PATH="$root/usr/$libdir" ldd "$work/qz_file")
    grep -qF "libqz.so.1 => $root/usr/$libdir/libqz.so.1 " <<< "$loaded" ||
        fail "the example does not load the installed libqz.so.1: $loaded"
    LD_LIBRARY_PATH="$root/usr/$libdir" bash "$source_dir/tests/check_example.sh" \
        "$work/qz_file" "$root/usr/bin/qz" "$work/sample.txt" > "$work/example.out" ||
        { cat "$work/example.out"; fail "the example against the installed library"; }
    echo "ok: the example, built with the installed qz.pc and qz.h and run on the installed libqz.so.1," \
         "writes the installed qz's bytes and expands them back"
else
    echo "skipped: pkg-config or the C compiler $compiler is missing; the installed library is not tried"
fi

# 7. The installed manual pages, looked up by name as `man qz` and `man 3 qz` would, and rendered.
for section in 1 3; do
    page="$root/usr/share/man/man$section/qz.$section.gz"
    if command -v man > /dev/null; then
        found=$(MANPATH="$root/usr/share/man" man -w "$section" qz)
        [ "$found" = "$page" ] || fail "man -w $section qz gives '$found'"
        MANWIDTH=80 man --warnings=w -l "$page" > "$scratch/page.txt" 2> "$scratch/page.err" || fail "man -l"
        renderer="man -l"
    else
        gzip -dc "$page" | groff -man -ww -Tutf8 > "$scratch/page.txt" 2> "$scratch/page.err" || fail "groff"
        renderer="groff (man is not installed)"
    fi
    [ ! -s "$scratch/page.err" ] || { cat "$scratch/page.err"; fail "$renderer warned on qz($section)"; }
    grep -q "$([ "$section" = 1 ] && echo 'EXIT STATUS' || echo 'RETURN VALUE')" "$scratch/page.txt" ||
        fail "$renderer gave no page for qz($section)"
done
echo "ok: $renderer renders the installed qz(1) and qz(3) without warnings"

# 8. Removal: libqz1 stays while libqz-dev needs it; then the three go, leaving no file.
if in_root -r libqz1; then
    fail "dpkg removed libqz1 while libqz-dev depends on it"
fi
[ -e "$root/usr/$libdir/libqz.so.1" ] || fail "a refused removal of libqz1 took its files"
in_root -r libqz-dev libqz1 qz || { cat "$scratch/dpkg.log"; fail "dpkg -r of the three in the scratch root"; }
left=$(cd "$root" && find . -path ./var -prune -o -print)
[ "$left" = "." ] || fail "removal left: $left"
echo "ok: dpkg refuses to remove libqz1 before libqz-dev; dpkg -r of the three removes every file"
