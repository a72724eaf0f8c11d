#!/usr/bin/python3
"""Start-up time of qz builds side by side: each binary expands an empty compressed file, the
binaries taking turns, pinned to one CPU, so that drifts of the machine hit all alike.

    bench/startup.py [--runs N] BINARY...     # e.g. bench/startup.py build/qz build/dynamic/qz

Prints the median and the tenth percentile of the wall-clock time of one whole run.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser(description="Time the start of qz binaries side by side.")
    parser.add_argument("binaries", nargs="+", help="qz binaries to compare")
    parser.add_argument("--runs", type=int, default=2000, help="runs of each binary (default 2000)")
    args = parser.parse_args()
    binaries = [os.path.abspath(path) for path in args.binaries]
    for path in binaries:
        if not os.access(path, os.X_OK):
            print(f"startup.py: no program at {path}", file=sys.stderr)
            return 1
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    with tempfile.TemporaryDirectory(prefix="qz-startup-") as work_dir:
        empty = os.path.join(work_dir, "empty")
        packed = os.path.join(work_dir, "empty.qz")
        expanded = os.path.join(work_dir, "empty.out")
        open(empty, "wb").close()
        null = os.open(os.devnull, os.O_WRONLY)
        actions = [(os.POSIX_SPAWN_DUP2, null, 1)]
        pid = os.posix_spawn(binaries[0], [binaries[0], empty, packed], os.environ, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            print(f"startup.py: {binaries[0]} could not compress an empty file", file=sys.stderr)
            return 1
        seconds = {path: [] for path in binaries}
        for _ in range(args.runs):
            for path in binaries:
                start = time.perf_counter()
                pid = os.posix_spawn(path, [path, packed, expanded], os.environ, file_actions=actions)
                _, status = os.waitpid(pid, 0)
                seconds[path].append(time.perf_counter() - start)
                if os.waitstatus_to_exitcode(status) != 0:
                    print(f"startup.py: {path} failed to expand an empty file", file=sys.stderr)
                    return 1
    for path, times in zip(args.binaries, seconds.values()):
        print(f"{path}: median {statistics.median(times) * 1e3:.3f} ms, "
              f"10th percentile {statistics.quantiles(times, n=10)[0] * 1e3:.3f} ms ({args.runs} runs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
