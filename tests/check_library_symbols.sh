#!/usr/bin/env bash
# The shared library as a distribution ships one: its soname is libqz.so.<major>, it exports the
# qz_ calls of qz.h and no other symbol (nm -D --defined-only), every call the header declares
# among them, and it is linked with RELRO and immediate binding.
#
# Usage: check_library_symbols.sh LIBRARY HEADER MAJOR
set -euo pipefail
library=$1 header=$2 major=$3

fail()
{
    echo "FAILED: $*" >&2
    exit 1
}

dynamic=$(readelf -d "$library")
grep -q "(SONAME).*\[libqz\.so\.$major\]" <<< "$dynamic" || fail "soname: $(grep SONAME <<< "$dynamic")"
grep -q '(BIND_NOW)\|(FLAGS).*BIND_NOW' <<< "$dynamic" || fail "not linked with -z now"
program_headers=$(readelf -lW "$library")
grep -q GNU_RELRO <<< "$program_headers" || fail "no RELRO segment"

exported=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort)
others=$(grep -v '^qz_' <<< "$exported" || true)
[ -z "$others" ] || fail "exports more than qz_ calls: $(echo $others)"
declared=$(grep -o '^QZ_API [^(]*(' "$header" | sed 's/($//; s/.*[ *]//' | sort)
[ "$exported" = "$declared" ] || fail "exports $(echo $exported), the header declares $(echo $declared)"
echo "ok: $(basename "$library"): soname libqz.so.$major, RELRO, and exactly the $(wc -l <<< "$exported") qz_ calls of qz.h"
