#!/usr/bin/env bash
# The manual page passes groff's man macros with every warning on (-ww), without a single warning.
# Exits 77 (skipped) when groff is missing.
#
# Usage: check_manual.sh PAGE
set -euo pipefail

if ! command -v groff > /dev/null; then
    echo "skipped: groff is not installed"
    exit 77
fi
warnings=$(groff -man -ww -z "$1" 2>&1)
if [ -n "$warnings" ]; then
    echo "$warnings" >&2
    echo "FAILED: groff -man -ww warns about $1" >&2
    exit 1
fi
echo "ok: groff -man -ww -z $1"
