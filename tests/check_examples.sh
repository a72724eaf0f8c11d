#!/usr/bin/env bash
# The examples in the README and the manual page show what qz really prints.
#
# A transcript is a code block whose first line begins with "$ ": in the manual page an .EX/.EE
# block, in the README a ``` block right after the line "<!-- checked example -->" (so that
# command lines shown for other purposes, such as benchmark runs, are not run here). Each "$ command" line is run with bash, with qz on PATH, and what it prints,
# standard output and standard error together, must be the lines shown below it up to the next
# "$ " line or the end of the block. The elapsed time may differ, and its throughput line may come
# and go. The transcripts of one document run in order in one scratch folder, which holds
# tests/data/ of the source tree, so a transcript can use the files an earlier one made.
# The README's transcripts say they run from the top of the source tree: every file they leave
# there must be one that git ignores (checked when the source tree is a git checkout).
#
# Usage: check_examples.sh QZ_BINARY SOURCE_DIR
set -uo pipefail

qz_binary=$(realpath "$1")
source_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$qz_binary" "$scratch/bin/qz"

# Writes the transcripts of a Markdown file, each followed by a line "@@end".
markdown_transcripts()
{
    awk '
        /^```/ && !inside { inside = 1; first = 1; keep = marked; marked = 0; next }
        /^```/ && inside  { inside = 0; if (keep) print "@@end"; next }
        inside && first   { first = 0; keep = keep && /^\$ / }
        inside && keep    { print }
        !inside           { marked = /^<!-- checked example -->$/ }
    ' "$1"
}

# The same for a manual page, with the escapes that its examples use turned back into characters.
manual_transcripts()
{
    awk '
        /^\.EX/ { inside = 1; first = 1; keep = 0; next }
        /^\.EE/ { inside = 0; if (keep) print "@@end"; next }
        inside && first { first = 0; keep = /^\$ / }
        inside && keep  { print }
    ' "$1" | sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\e/\\/g'
}

normalise()
{
    sed -E -e 's/^elapsed time [0-9]+ msec$/elapsed time N msec/' \
        -e '/^working at [0-9]+ bytes\/sec in, [0-9]+ bytes\/sec out$/d'
}

# Runs the transcripts read from standard input in the current folder; writes what they print,
# in the same form, to standard output.
replay()
{
    local line status=0
    while IFS= read -r line; do
        if [ "$line" = "@@end" ]; then
            echo "@@end"
        elif [[ $line == '$ '* ]]; then
            printf '%s\n' "$line"
            (exit $status)
            eval "${line#'$ '}" < /dev/null 2>&1
            status=$?
        fi
    done
}

failures=0
check_document()
{
    local name=$1 transcripts=$2
    local work="$scratch/work-$name"
    mkdir -p "$work/tests"
    cp -r "$source_dir/tests/data" "$work/tests/data"
    printf '%s\n' "$transcripts" > "$scratch/$name.expected"
    (cd "$work" && PATH="$scratch/bin:$PATH" replay < "$scratch/$name.expected") > "$scratch/$name.actual"
    local count
    count=$(grep -c '^@@end$' "$scratch/$name.expected")
    if [ "$count" -eq 0 ]; then
        echo "FAILED: $name has no transcript" >&2
        failures=$((failures + 1))
    elif diff -u <(normalise < "$scratch/$name.expected") <(normalise < "$scratch/$name.actual") \
            > "$scratch/$name.diff"; then
        echo "ok: $name: $count transcripts print what they show"
    else
        echo "FAILED: $name: a transcript prints something else (- shown, + printed):" >&2
        cat "$scratch/$name.diff" >&2
        failures=$((failures + 1))
    fi
}

# Fails for each file that the transcripts of NAME left in their folder, outside tests/, and that
# git would not ignore at the top of the source tree.
check_left_files_ignored()
{
    local name=$1 left file unignored=0
    if ! git -C "$source_dir" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
        echo "note: $source_dir is not a git checkout; the files $name leaves are not checked"
        return
    fi
    left=$(cd "$scratch/work-$name" && find . -path ./tests -prune -o -type f -print | sed 's|^\./||' | sort)
    for file in $left; do
        if ! git -C "$source_dir" check-ignore -q "$file"; then
            echo "FAILED: $name: its transcripts leave $file, which git does not ignore" >&2
            unignored=$((unignored + 1))
        fi
    done
    failures=$((failures + unignored))
    [ "$unignored" -gt 0 ] || echo "ok: $name: git ignores the files its transcripts leave: $(echo $left)"
}

check_document README.md "$(markdown_transcripts "$source_dir/README.md")"
check_left_files_ignored README.md
check_document qz.1 "$(manual_transcripts "$source_dir/man/qz.1")"
[ "$failures" -eq 0 ]
