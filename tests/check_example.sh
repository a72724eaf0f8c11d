#!/usr/bin/env bash
# The example program of examples/ compresses a file to the bytes the qz program writes and
# expands it back, and refuses a file that is not compressed, leaving no output.
#
# Usage: check_example.sh QZ_FILE QZ_BINARY SAMPLE
set -euo pipefail
example=$1 qz=$2 sample=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail()
{
    echo "FAILED: $*" >&2
    exit 1
}

"$qz" "$sample" "$scratch/by-tool.qz" > /dev/null
"$example" compress "$sample" "$scratch/by-example.qz" || fail "$example compress"
cmp "$scratch/by-tool.qz" "$scratch/by-example.qz" || fail "the example's file is not the qz program's"
"$example" expand "$scratch/by-example.qz" "$scratch/back" || fail "$example expand"
cmp "$sample" "$scratch/back" || fail "the example does not expand the file back"
if "$example" expand "$sample" "$scratch/not" 2> "$scratch/err"; then
    fail "the example expanded a plain file"
fi
grep -qF "not a compressed file" "$scratch/err" || fail "the example said: $(cat "$scratch/err")"
[ ! -e "$scratch/not" ] || fail "a failed expansion left its output"
echo "ok: $example compresses to the qz program's bytes and expands back; refuses a plain file"
