#!/usr/bin/env bash
# libqz as a user finds it after `cmake --install` into a prefix, from an already built build
# folder, in one of two ways:
#   cmake       the example of examples/, configured with its own CMakeLists.txt, which finds the
#               installed copy with find_package(qz), links qz::qz, and runs on the installed
#               libqz.so.1: it writes the installed qz's bytes and expands them back;
#   pkg-config  the example and tests/library/test_library.c, each compiled against the installed
#               qz.h alone and linked with `pkg-config --cflags --libs qz` from the installed qz.pc,
#               run on the installed libqz.so.1; and qz.h compiles on its own as C99 and as C++11
#               with -pedantic-errors.
# Exits 77 (skipped) when pkg-config is missing for the second.
#
# Usage: check_installed_library.sh cmake|pkg-config BUILD_DIR SOURCE_DIR [CORPUS_DIR]
set -euo pipefail
way=$1
build_dir=$(cd "$2" && pwd)
source_dir=$(cd "$3" && pwd)
corpus_dir=${4:-}

fail()
{
    echo "FAILED: $*" >&2
    exit 1
}

# A value from the build folder's CMake cache.
cache_value()
{
    sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"
}

if [ "$way" = pkg-config ] && ! command -v pkg-config > /dev/null; then
    echo "skipped: pkg-config is not installed"
    exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
libdir="$prefix/$(cache_value CMAKE_INSTALL_LIBDIR)"
c_compiler=$(cache_value CMAKE_C_COMPILER)
cmake --install "$build_dir" --prefix "$prefix" > "$scratch/install.log" ||
    { cat "$scratch/install.log"; fail "cmake --install --prefix $prefix"; }
sample="$scratch/sample.txt"
cp "$source_dir/tests/data/sample.txt" "$sample"

# Fails unless the program PROGRAM loads libqz.so.1 from the installed copy (with the environment
# it is run with).
check_loads_installed()
{
    local loaded
    loaded=$(ldd "$1")
    grep -qF "libqz.so.1 => $libdir/libqz.so.1 " <<< "$loaded" ||
        fail "$(basename "$1") does not load the installed libqz.so.1: $loaded"
}

case $way in
cmake)
    example_build="$scratch/example-build"
    cmake -S "$source_dir/examples" -B "$example_build" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_COMPILER="$c_compiler" > "$scratch/example.log" 2>&1 &&
        cmake --build "$example_build" >> "$scratch/example.log" 2>&1 ||
        { cat "$scratch/example.log"; fail "examples/ does not build against the installed copy"; }
    found=$(sed -n 's/^qz_DIR:PATH=//p' "$example_build/CMakeCache.txt")
    [ "$found" = "$libdir/cmake/qz" ] || fail "find_package(qz) found $found"
    # The program carries the installed library's folder as its run path, as CMake links it.
    check_loads_installed "$example_build/qz_file"
    bash "$source_dir/tests/check_example.sh" "$example_build/qz_file" "$prefix/bin/qz" "$sample" ||
        fail "the example built with find_package(qz)"
    echo "ok: examples/ built with find_package(qz) from $prefix runs on the installed libqz.so.1"
    ;;
pkg-config)
    export PKG_CONFIG_LIBDIR="$libdir/pkgconfig" # the installed qz.pc and no other
    flags=$(pkg-config --cflags --libs qz | sed 's/[[:space:]]*$//') || fail "pkg-config does not find qz.pc"
    [ "$flags" = "-I$prefix/include -L$libdir -lqz" ] || fail "pkg-config --cflags --libs qz: $flags"
    [ "$(pkg-config --modversion qz)" = "$(cache_value CMAKE_PROJECT_VERSION)" ] ||
        fail "pkg-config --modversion qz: $(pkg-config --modversion qz)"

    # The header alone, as strict C99 and C++11.
    cxx_compiler=$(cache_value CMAKE_CXX_COMPILER)
    echo '#include <qz.h>' > "$scratch/header.c"
    include_flags=$(pkg-config --cflags qz)
    # shellcheck disable=SC2086 # the flags are words
    "$c_compiler" -std=c99 -pedantic-errors -Wall -Wextra -Werror $include_flags \
        -c "$scratch/header.c" -o "$scratch/header-c.o" || fail "qz.h is not C99"
    # shellcheck disable=SC2086
    "$cxx_compiler" -x c++ -std=c++11 -pedantic-errors -Wall -Wextra -Werror $include_flags \
        -c "$scratch/header.c" -o "$scratch/header-cxx.o" || fail "qz.h is not C++11"

    export LD_LIBRARY_PATH="$libdir"
    # shellcheck disable=SC2086 # the flags are words
    for program in examples/qz_file.c tests/library/test_library.c; do
        name=$(basename "$program" .c)
        "$c_compiler" -Wall -Wextra -Werror "$source_dir/$program" $flags -o "$scratch/$name" ||
            fail "$program does not build with pkg-config --cflags --libs qz"
        check_loads_installed "$scratch/$name"
    done
    bash "$source_dir/tests/check_example.sh" "$scratch/qz_file" "$prefix/bin/qz" "$sample" ||
        fail "the example built with pkg-config"
    mkdir "$scratch/library-scratch"
    "$scratch/test_library" "$prefix/bin/qz" "$scratch/library-scratch" ${corpus_dir:+"$corpus_dir"} ||
        fail "test_library built with pkg-config"
    echo "ok: the example and test_library, built with pkg-config from $prefix, pass on the installed libqz.so.1"
    ;;
*)
    fail "usage: check_installed_library.sh cmake|pkg-config BUILD_DIR SOURCE_DIR [CORPUS_DIR]"
    ;;
esac
