#!/bin/bash
# Compresses and expands a text-like file past 2 GiB with the real binary, and checks that both
# reports give the true byte counts and that the round trip is exact. Not part of the default
# suite: it writes about 5 GiB to the scratch folder and takes minutes.
#
#   tests/large_file.sh QZ_BINARY [SCRATCH_DIR] [SIZE_IN_MIB]
#
# SIZE_IN_MIB defaults to 2560 (2.5 GiB). Its files are removed afterwards, pass or fail.
set -euo pipefail

qz=$(realpath "$1")
scratch=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/qz-large-XXXXXX")
size_mib=${3:-2560}
trap 'rm -rf "$scratch"' EXIT

fail() { echo "large file: FAILED: $*" >&2; exit 1; }

# Numbered lines of words picked by a fixed-seed generator: the words repeat within the window, so
# the data compresses, but no stretch of it repeats exactly, so the match finder keeps working.
perl -e '
    my @words = qw(the of and to in is was for on that with by as at from this be are or an
                   window copy literal stream header size check byte item length offset run
                   expand compress file data value table chain match history block archive);
    my $target = $ARGV[0] * 1024 * 1024;
    my ($written, $line, $seed) = (0, 0, 12345);
    while ($written < $target) {
        my $text = sprintf("%09d", $line++);
        for (1 .. 9) {
            $seed = ($seed * 1103515245 + 12345) % 2147483648;
            $text .= " " . $words[($seed >> 16) % @words];
        }
        $text .= "\n";
        $text = substr($text, 0, $target - $written) if $written + length($text) > $target;
        print $text;
        $written += length($text);
    }' "$size_mib" > "$scratch/original"

original_size=$(stat -c %s "$scratch/original")
echo "original: $original_size bytes"
(( original_size > 2147483648 )) || echo "note: $original_size bytes is not beyond 2^31"

"$qz" "$scratch/original" "$scratch/original.qz" > "$scratch/compress.out" || fail "compression exited with $?"
compressed_size=$(stat -c %s "$scratch/original.qz")
echo "--- compress report"; cat "$scratch/compress.out"
grep -qx "org-size: $original_size  org-crc: [0-9]*" "$scratch/compress.out" || fail "org-size line of the compression"
grep -q "^in $original_size out $compressed_size (" "$scratch/compress.out" || fail "byte counts of the compression"

"$qz" "$scratch/original.qz" "$scratch/expanded" > "$scratch/expand.out" || fail "expansion exited with $?"
echo "--- expand report"; cat "$scratch/expand.out"
grep -qx "out-size: $original_size  out-crc: [0-9]*" "$scratch/expand.out" || fail "out-size line of the expansion"
grep -q "^in $compressed_size out $original_size (" "$scratch/expand.out" || fail "byte counts of the expansion"

cmp "$scratch/original" "$scratch/expanded" || fail "the expanded file differs from the original"
echo "large file: round trip exact, $original_size bytes -> $compressed_size bytes -> $original_size bytes"

# Data from a pipe, at the limit: 4 GiB - 1 bytes are copied (sparsely: they are zeros) and
# compressed, and expand again with both checks passing; one byte more is refused.
limit=4294967295
head -c "$limit" /dev/zero | "$qz" /dev/stdin "$scratch/piped.qz" > "$scratch/piped.out" \
    || fail "compressing $limit bytes from a pipe exited with $?"
grep -qx "org-size: $limit  org-crc: [0-9]*" "$scratch/piped.out" || fail "org-size line of the piped compression"
"$qz" "$scratch/piped.qz" /dev/null > /dev/null || fail "the compressed pipe does not expand"
status=0
err=$(head -c $((limit + 1)) /dev/zero | "$qz" /dev/stdin "$scratch/too-large.qz" 2>&1 > /dev/null) || status=$?
[ "$status" -eq 1 ] || fail "4 GiB from a pipe: status $status"
[ "$err" = 'qz: "/dev/stdin" is too large: qz compresses files smaller than 4 GiB' ] || fail "4 GiB from a pipe: $err"
[ ! -e "$scratch/too-large.qz" ] || fail "4 GiB from a pipe left an output"
echo "large file: a pipe of $limit bytes compressed and expanded, one byte more refused"
