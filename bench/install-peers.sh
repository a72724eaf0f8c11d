#!/bin/sh
# Installs, from Debian's packages, every compressor that bench/run.py runs beside qz, and
# /usr/bin/time for its peak-memory column. Run as root (or through sudo) on a new machine.
set -e
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gzip lz4 zstd lzop libdeflate-tools time
