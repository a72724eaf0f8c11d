#!/usr/bin/python3
"""Side-by-side benchmark of qz and the compressors installed beside it.

Every tool runs as a whole process, file to file, on every file of a corpus folder, in both
directions. One round runs every tool once on every file (compress, expand, then a byte-for-byte
check of the expanded file against the original), so slow drifts of the machine spread over all
tools alike; the first rounds are a warm-up and are not counted. The table gives medians.

    bench/run.py [corpus_dir] [--runs N] [--warmup N] [--quick] [--qz PATH] [--cpu N]
    bench/run.py --generated --quick      # a smoke run on a small generated folder
    bench/run.py --adversarial --runs 3   # inputs made against an exact match search
    bench/run.py --adversarial --only aimed,records-15 --cpu 3   # some of them
    bench/run.py --never-meeting --runs 3 # inputs on which the segment parses never meet: qz on
                                          # one CPU and on all of them, wall and CPU time
    bench/run.py --sizes --runs 5         # inputs from 1 byte to 100 MiB cut from the corpus: qz on
                                          # one CPU and on 2, 4, 8 and all, wall and CPU time
    bench/run.py --scaling --counts 1,2,6,15 --runs 5   # the scaling table alone, on these CPU counts
    bench/run.py --scaling --baseline OTHER/qz          # and another build beside it, in turn

qz runs twice in the tables: pinned to one CPU like the peers, and on every CPU of the affinity
mask that the benchmark was started with ("qz all CPUs"), beside zstd's own threads ("zstd -1
-T0"). A scaling table follows: qz compressing the whole folder on 1, 2, 4, 8 and all CPUs, file
to file, and small files cut from it: per-file totals of wall and CPU time.
bench/install-peers.sh installs every peer from Debian's packages.

Throughput is original bytes per second of wall-clock time in both directions, MB = 10^6 bytes.
Peak memory is the largest resident set of the process (its rusage), in KiB.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The corpus folder when none is named: $QZ_CORPUS_DIR, or ../shared/corpus beside the source tree.
DEFAULT_CORPUS = os.environ.get("QZ_CORPUS_DIR") or os.path.join(PROJECT_ROOT, "..", "shared", "corpus")
DEFAULT_QZ = os.path.join(PROJECT_ROOT, "build", "qz")
DEFAULT_AIM = os.path.join(PROJECT_ROOT, "build", "bench", "qz_aim")

# Files in the corpus folder that describe it rather than belong to it.
NOT_CORPUS = {"README.md", "SHA256SUMS", "build.sh"}

# Each tool: a name, the file suffix of its compressed files, and its two command lines. {src}
# and {dst} are the file names; a command that writes to standard output has stdout=dst.
PEERS = [
    # Not a compressor: the copy of a file, the bound that expansion, file to file, runs against.
    # Its "exp MB/s" copies the original; "qz/tool exp" on its row is qz's expansion against it.
    # Every tool writes its expanded file to a new name (run_round removes it after each round):
    # over an existing file, a rename over it (qz) starts ext4's write-back of the new file, and
    # an open with O_TRUNC (cat, lz4 -f) frees the old one's pages: each about 0.5 ms for a 1 KiB
    # file here, costs of their own that would hide the expansion's.
    ("cat", "copy", ["cat", "{src}"], ["cat", "{src}"], "stdout"),
    ("gzip -1", "gz", ["gzip", "-1", "-c", "{src}"], ["gzip", "-d", "-c", "{src}"], "stdout"),
    ("libdeflate -1", "ldgz", ["libdeflate-gzip", "-1", "-c", "{src}"],
     ["libdeflate-gzip", "-d", "-c", "{src}"], "stdout"),
    ("lz4 -1", "lz4", ["lz4", "-1", "-q", "-f", "{src}", "{dst}"],
     ["lz4", "-d", "-q", "-f", "{src}", "{dst}"], "file"),
    ("lzop -1", "lzo", ["lzop", "-1", "-q", "-f", "-o", "{dst}", "{src}"],
     ["lzop", "-d", "-q", "-f", "-o", "{dst}", "{src}"], "file"),
    ("zstd -1", "zst", ["zstd", "-1", "-q", "-f", "{src}", "-o", "{dst}"],
     ["zstd", "-d", "-q", "-f", "{src}", "-o", "{dst}"], "file"),
]


class Tool:
    def __init__(self, name, suffix, compress, expand, output, program):
        self.name = name
        self.suffix = suffix
        self.compress = compress
        self.expand = expand
        self.output = output      # "file": named on the command line; "stdout": redirected to it
        self.program = program    # absolute path of the executable
        self.cpus = "one"         # "one": pinned to the benchmark's CPU; "all": the whole mask


def find_tools(qz_path, baseline_path=None):
    tools = [Tool("qz", "qz", [qz_path, "{src}", "{dst}"], [qz_path, "{src}", "{dst}"], "qz", qz_path)]
    if baseline_path:
        # Another build of qz, timed like a peer: a change's before and after in one run.
        tools.append(Tool("qz baseline", "qzb", [baseline_path, "{src}", "{dst}"],
                          [baseline_path, "{src}", "{dst}"], "qz", baseline_path))
    skipped = []
    for name, suffix, compress, expand, output in PEERS:
        program = shutil.which(compress[0])
        if program is None:
            skipped.append(name)
            continue
        tools.append(Tool(name, suffix, [program] + compress[1:], [program] + expand[1:], output, program))
    return tools, skipped


# The peak memory of a process started from here cannot come from its own rusage: the kernel
# counts the memory of the process it was started from (this Python) up to its exec. /usr/bin/time
# starts it from a small process of its own, so its %M is the tool's alone.
TIME_PROGRAM = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_measured(argv, stdout_path, stderr_path, rss_path=None):
    """Runs one process to its end; returns (wall seconds, CPU seconds of user and system time,
    exit status, peak RSS in KiB or None). The CPU time is the child's own rusage.

    With rss_path, the process runs under /usr/bin/time to learn its peak memory; that adds a
    program start to the time, so the rounds that are timed run without it.
    """
    if rss_path and TIME_PROGRAM:
        argv = [TIME_PROGRAM, "-f", "%M", "-o", rss_path] + argv
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    rss_kib = None
    if rss_path and TIME_PROGRAM:
        with open(rss_path) as f:
            lines = f.read().split()
        rss_kib = int(lines[-1]) if lines and lines[-1].isdigit() else None
    return seconds, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status), rss_kib


def same_contents(path_a, path_b):
    if os.path.getsize(path_a) != os.path.getsize(path_b):
        return False
    with open(path_a, "rb") as a, open(path_b, "rb") as b:
        while True:
            block_a = a.read(1 << 20)
            if block_a != b.read(1 << 20):
                return False
            if not block_a:
                return True


def command(template, src, dst):
    return [part.replace("{src}", src).replace("{dst}", dst) for part in template]


def run_round(tool, original, work_dir, results, counted, measure_memory):
    """Compresses and expands `original` with `tool` once, checks the result, and records the
    times (when `counted`) or the peak memory (when `measure_memory`)."""
    base = os.path.join(work_dir, os.path.basename(original))
    packed = base + "." + tool.suffix
    unpacked = base + "." + tool.suffix + ".out"
    err = os.path.join(work_dir, "stderr")
    rss_path = os.path.join(work_dir, "rss") if measure_memory else None
    use_cpus(tool.cpus)
    for direction, template, src, dst in (("compress", tool.compress, original, packed),
                                          ("expand", tool.expand, packed, unpacked)):
        # qz prints its report on standard output: it goes to /dev/null.
        stdout_path = dst if tool.output == "stdout" else os.devnull
        seconds, _, status, rss_kib = run_measured(command(template, src, dst), stdout_path, err, rss_path)
        if status != 0:
            with open(err, errors="replace") as f:
                message = f.read().strip()
            raise RuntimeError(f"{tool.name} failed to {direction} {original} (status {status}): {message}")
        entry = results.setdefault((original, tool.name), {"compress": [], "expand": [], "rss": {}})
        if counted:
            entry[direction].append(seconds)
        if rss_kib is not None:
            entry["rss"][direction] = max(entry["rss"].get(direction, 0), rss_kib)
    if not same_contents(original, unpacked):
        raise RuntimeError(f"{tool.name}: the expanded {unpacked} differs from {original}")
    results[(original, tool.name)]["packed_nbytes"] = os.path.getsize(packed)
    os.unlink(unpacked)


def generate_sample(folder):
    """A small folder of shaped data for a smoke run: text-like lines, zeros, random bytes."""
    import random
    rng = random.Random(1)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"qz", b"window", b"item", b"copy", b"\n"]
    with open(os.path.join(folder, "words.txt"), "wb") as f:
        f.write(b" ".join(rng.choice(words) for _ in range(40000)))
    with open(os.path.join(folder, "zeros.bin"), "wb") as f:
        f.write(bytes(100000))
    with open(os.path.join(folder, "random.bin"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(50000)))
    with open(os.path.join(folder, "empty"), "wb"):
        pass


# The key-3 bucket of the compressor's hash as it stood before its multipliers were drawn per
# run: the top 12 bits of (b0 << 40 | b1 << 48 | b2 << 56) * KEY3_FIXED_MULTIPLIER. Bits 52..55 of
# the product depend on b0 and b1 alone, and b2 moves bits 56..63 one-to-one; an input built
# against it keeps its worth as a check that a fixed, public hash is no longer used.
KEY3_FIXED_MULTIPLIER = 0x9E3779B97F4A7C15
KEY3_HASH_BITS = 12


def key3_bucket_fixed(b0, b1, b2):
    x = b0 << 40 | b1 << 48 | b2 << 56
    return ((x * KEY3_FIXED_MULTIPLIER) & (2**64 - 1)) >> (64 - KEY3_HASH_BITS)


def key3_aimed_extensions(targets):
    """For each byte pair, the third bytes that put the 3-byte string into one of the `targets`
    buckets of key3_bucket_fixed, worked out from the multiply rather than tried one by one."""
    inverse = pow(KEY3_FIXED_MULTIPLIER & 0xFF, -1, 256)
    extensions = {}
    for b0 in range(256):
        for b1 in range(256):
            v = ((b0 << 40 | b1 << 48) * KEY3_FIXED_MULTIPLIER) & (2**64 - 1)
            found = []
            for bucket in targets:
                if (v >> 52) & 0xF == bucket & 0xF:
                    # The top 8 bits are those of v plus b2 * multiplier, modulo 256.
                    b2 = (((bucket >> 4) - (v >> 56)) * inverse) & 0xFF
                    assert key3_bucket_fixed(b0, b1, b2) == bucket
                    found.append(b2)
            if found:
                extensions[(b0, b1)] = found
    return extensions


def aimed_words(extensions, nbytes, rng, reach=4080):
    """A stream of 2-byte words in which every even position starts a 3-byte string from
    `extensions` (so all of them fall into the aimed buckets) that has not occurred in the last
    `reach` bytes, while its first two bytes, where possible, have: the pair table then finds a
    2-byte match and the search walks the aimed bucket, every member a collision, to its end."""
    by_first = {}
    for (b0, b1) in extensions:
        by_first.setdefault(b0, []).append(b1)
    for seconds in by_first.values():
        rng.shuffle(seconds)
    last_string = {}   # 3-byte string -> position of its last start
    last_pair = {}     # pair -> position of its last start at an even position
    never = -reach - 1
    out = bytearray(rng.choice(sorted(extensions)))
    p = 0
    while p + 2 < nbytes:
        pair = (out[p], out[p + 1])
        # The third byte: the aimed extension used least recently.
        third = min(extensions[pair], key=lambda b: last_string.get((pair[0], pair[1], b), never))
        last_string[(pair[0], pair[1], third)] = p
        last_pair[pair] = p
        # The next pair starts with that byte: one seen within reach whose least recent aimed
        # string is out of reach if there is one, else one whose string is, else any.
        horizon = p + 2 - reach
        best, best_worth = None, -1
        for second in by_first[third]:
            nxt = (third, second)
            fresh = min(last_string.get((third, second, b), never) for b in extensions[nxt]) < horizon
            worth = 2 * fresh + (fresh and last_pair.get(nxt, never) >= horizon)
            if worth > best_worth:
                best, best_worth = second, worth
                if worth == 3:
                    break
        out += bytes([third, best])
        p += 2
    return bytes(out[:nbytes])


def de_bruijn(letters, order, limit=None):
    """The de Bruijn sequence B(letters, order): every string of `order` letters once, cyclically;
    only its first `limit` letters, when a limit is given."""
    k = len(letters)
    a = [0] * (k * order)
    seq = []

    def db(t, p):
        if limit is not None and len(seq) >= limit:
            return
        if t > order:
            if order % p == 0:
                seq.extend(a[1:p + 1])
        else:
            a[t] = a[t - p]
            db(t + 1, p)
            for j in range(a[t - p] + 1, k):
                a[t] = j
                db(t + 1, t)
    db(1, 1)
    return bytes(letters[i] for i in seq[:limit])


def generate_adversarial(folder, nbytes=2 << 20, aim=None, only=None):
    """Inputs made against an exact match search: few-letter random text (long chains of short
    matches), records of k fixed bytes and one varying byte for every k from 2 to 15 (matches just
    shorter than any fixed key length), runs, periodic data around the 4080-byte reach (one period
    of 4081 over 4 letters), de Bruijn sequences of orders 6 to 12 over 2 to 4 letters, near-copies
    at the edge of the reach, and strings aimed at one hash bucket: against the fixed key-3 hash of
    earlier versions and, with `aim` (the bench/qz_aim program, which asks the compressor's own hash
    under a given draw), against the current hash with its draw known."""
    import random
    import subprocess
    rng = random.Random(4080)

    def wanted(name):
        return only is None or any(word in name for word in only)

    def write(name, data):
        if wanted(name):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(bytes(data[:nbytes]))

    noise = rng.randbytes(nbytes)
    write("random-bytes", noise)
    for letters in (2, 4):
        write(f"random-{letters}-letters", noise.translate(bytes(97 + b % letters for b in range(256))))
    for k in range(2, 16):
        fixed = bytes(65 + i for i in range(k))
        count = nbytes // (k + 1) + 1
        for kind, varying in (("random", noise), ("counter", bytes(i & 0xFF for i in range(count)))):
            records = bytearray()
            for i in range(count):
                records += fixed
                records.append(varying[i % len(varying)])
            write(f"records-{k:02d}-{kind}", records)
    runs = bytearray()
    while len(runs) < nbytes:
        runs += bytes([rng.getrandbits(8)]) * rng.randint(1, 300)
    write("runs-1-to-300", runs)
    write("zeros", bytes(nbytes))
    for period in (1, 2, 3, 7, 64, 1000, 4079, 4080, 4081, 4096, 5000):
        block = noise[:period]
        write(f"period-{period:04d}", block * (nbytes // period + 1))

    # A period of 4081 bytes over 4 letters: every true match of 16 bytes one byte out of reach,
    # and within the reach the short matches of random text over 4 letters.
    block = noise[:4081].translate(bytes(97 + b % 4 for b in range(256)))
    write("period-4081-over-4-letters", block * (nbytes // 4081 + 1))
    # De Bruijn sequences, repeated: every string of `order` letters once a period. Where the
    # period is longer than the reach (over 4 letters from order 6, 3 from 8, 2 from 12), matches
    # of order - 1 bytes everywhere, and of order bytes only a period back, out of reach.
    for letters in (2, 3, 4):
        for order in range(6, 13):
            name = f"de-bruijn-{order}-over-{letters}-letters"
            if wanted(name):
                sequence = de_bruijn(b"acgt"[:letters], order, limit=nbytes)
                write(name, sequence * (nbytes // len(sequence) + 1))
    # Copies at distance 4080 and 4081 over 4 letters, one byte in 64 changed: long true matches
    # at the edge of the reach, and just past it.
    for distance in (4080, 4081):
        near = bytearray(noise[:distance].translate(bytes(97 + b % 4 for b in range(256))))
        while len(near) < nbytes:
            block = bytearray(near[-distance:])
            for i in range(0, distance, 64):
                block[rng.randrange(i, min(i + 64, distance))] = 97 + rng.getrandbits(2)
            near += block
        write(f"near-copies-{distance}-over-4-letters", near)

    # Aimed at two buckets of the fixed key-3 hash: each search walks about 1000 collisions.
    targets = (0x5A5, 0xA55)
    if wanted("aimed-key3-fixed-hash"):
        write("aimed-key3-fixed-hash", aimed_words(key3_aimed_extensions(targets), nbytes, rng))
    if aim:
        # Aimed at the compressor's hash under a draw known to the author (draw 1..3): the run
        # itself draws its own, so the collisions fall where the author did not aim.
        for draw in (1, 2):
            if wanted(f"aimed-key3-draw-{draw}"):
                made = subprocess.run([aim, str(draw), str(nbytes)], capture_output=True, check=True)
                write(f"aimed-key3-draw-{draw}", made.stdout)


def mb_per_s(nbytes, seconds):
    return nbytes / seconds / 1e6 if seconds > 0 else float("inf")


def print_table(title, rows, qz_row):
    print(f"\n{title}")
    header = (f"  {'tool':<14}{'size':>12}{'ratio':>8}{'comp MB/s':>11}{'exp MB/s':>10}"
              f"{'comp KiB':>10}{'exp KiB':>9}{'qz/tool comp':>14}{'qz/tool exp':>13}")
    print(header)
    print("  " + "-" * (len(header) - 2))
    for name, packed, ratio, comp, exp, comp_rss, exp_rss in rows:
        rel_comp = qz_row[3] / comp if comp > 0 else float("nan")
        rel_exp = qz_row[4] / exp if exp > 0 else float("nan")
        rel = "" if name == "qz" else f"{rel_comp:>14.2f}{rel_exp:>13.2f}"
        print(f"  {name:<14}{packed:>12}{ratio:>8.3f}{comp:>11.1f}{exp:>10.1f}{comp_rss:>10}{exp_rss:>9}{rel}")

# ---------------------------------------------------------------------------------------------
# Threads: qz and zstd on every CPU of the affinity mask, and how qz scales with the CPUs it gets.
# ---------------------------------------------------------------------------------------------

# The CPUs this benchmark may use, as it was started (taskset and cgroups narrow them), and the
# one the single-CPU tools are pinned to.
ALLOWED_CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
PINNED_CPU = []


def pin_to_one_cpu(cpu):
    """Chooses the CPU of the single-CPU runs (default: the last one allowed); says what it did."""
    if not ALLOWED_CPUS:
        return "not pinned (no sched_setaffinity)"
    chosen = cpu if cpu is not None else ALLOWED_CPUS[-1]
    try:
        os.sched_setaffinity(0, {chosen})
    except OSError as error:
        return f"not pinned ({error})"
    PINNED_CPU[:] = [chosen]
    return f"single-CPU tools pinned to CPU {chosen}, all-CPU ones on {len(ALLOWED_CPUS)} CPUs"


def use_cpus(which):
    """Sets the CPUs of the processes started next: "one", "all", or a number of CPUs taken
    from the end of the allowed list. Every process started from here inherits them, the same
    call taskset makes, without an extra program start inside each timed run."""
    if not ALLOWED_CPUS or not PINNED_CPU:
        return
    if which == "one":
        cpus = set(PINNED_CPU)
    elif which == "all":
        cpus = set(ALLOWED_CPUS)
    else:
        cpus = set(ALLOWED_CPUS[-which:])
    os.sched_setaffinity(0, cpus)


def add_all_cpu_tools(tools, qz_path):
    """qz and zstd -1 -T0 on the whole mask, right after their one-CPU rows; returns the names
    that could not be added."""
    qz_all = Tool("qz all CPUs", "qz", [qz_path, "{src}", "{dst}"], [qz_path, "{src}", "{dst}"], "qz", qz_path)
    qz_all.cpus = "all"
    tools.insert(1, qz_all)
    zstd = shutil.which("zstd")
    if zstd is None:
        return ["zstd -1 -T0"]
    zstd_all = Tool("zstd -1 -T0", "zst", [zstd, "-1", "-T0", "-q", "-f", "{src}", "-o", "{dst}"],
                    [zstd, "-d", "-q", "-f", "{src}", "-o", "{dst}"], "file", zstd)
    zstd_all.cpus = "all"
    tools.append(zstd_all)
    return []


def print_all_cpu_targets(total_rows):
    """qz on all CPUs against lzop -1 and zstd -1 -T0, compression, corpus totals."""
    comp = {row[0]: row[3] for row in total_rows}
    if "qz all CPUs" not in comp:
        return
    mine = comp["qz all CPUs"]
    parts = [f"{mine / comp[name]:.2f}x {name}" for name in ("lzop -1", "zstd -1 -T0", "lz4 -1") if comp.get(name)]
    if comp.get("qz"):
        parts.append(f"{mine / comp['qz']:.2f}x qz on one CPU")
    print(f"\nqz all CPUs ({len(ALLOWED_CPUS)}) compresses at " + ", ".join(parts))


def cpu_counts(wanted=None):
    """The CPU counts named by --counts (1 always among them), as far as the mask has them; by
    default 1, 2, 4, 8 and all CPUs of the mask."""
    total = len(ALLOWED_CPUS) or 1
    if wanted:
        return sorted({n for n in wanted if 1 <= n <= total} | {1})
    return sorted({n for n in (1, 2, 4, 8) if n <= total} | {total})


def time_qz_compressions(args, qz_path, files, work_dir, counts, binaries=None):
    """Compresses every file with qz on each number of CPUs, interleaved over the rounds;
    returns {(file, count): (wall medians, CPU medians, peak KiB)}. With `binaries` (a list of
    qz programs), each of them runs in turn on every file and count, and the keys are
    (file, count, program). Every compressed file must equal the one made on one CPU, byte for
    byte, by every program."""
    samples = {}
    rss_path = os.path.join(work_dir, "rss")
    reference = {}
    programs = binaries or [qz_path]
    for round_index in range(args.warmup + args.runs):
        counted = round_index >= args.warmup
        measure_memory = round_index < max(args.warmup, 1)
        for original in files:
            for count in counts:
                use_cpus(count)
                # The programs take turns at being first after the change of CPUs: in three runs
                # the build named first took 1.03 to 1.06 times the other's time on one CPU, for
                # the same one-thread code.
                for program in (programs if round_index % 2 == 0 else programs[::-1]):
                    packed = os.path.join(work_dir, f"{os.path.basename(original)}.{count}.qz")
                    wall, cpu, status, rss = run_measured([program, original, packed], os.devnull, os.devnull,
                                                          rss_path if measure_memory else None)
                    if status != 0:
                        raise RuntimeError(f"{program} on {count} CPUs failed to compress {original} (status {status})")
                    with open(packed, "rb") as f:
                        made = f.read()
                    os.unlink(packed)
                    if reference.setdefault(original, made) != made:
                        raise RuntimeError(f"{program} on {count} CPUs wrote another file for {original} than on one CPU")
                    key = (original, count, program) if binaries else (original, count)
                    entry = samples.setdefault(key, ([], [], 0))
                    if counted:
                        entry[0].append(wall)
                        entry[1].append(cpu)
                    if rss is not None:
                        samples[key] = (entry[0], entry[1], max(entry[2], rss))
    use_cpus("one")
    return {key: (statistics.median(w), statistics.median(c), rss) for key, (w, c, rss) in samples.items()}


# The small files of the scaling table: the first bytes of each corpus file, at these lengths.
SMALL_FILE_NBYTES = (16 << 10, 64 << 10, 256 << 10, 1 << 20)


def make_small_files(files, work_dir):
    """The first 16 KiB, 64 KiB, 256 KiB and 1 MiB of every file (as far as it has them), in a
    folder of their own: inputs where the fixed costs of threads weigh most."""
    folder = os.path.join(work_dir, "small")
    os.makedirs(folder, exist_ok=True)
    small = []
    for original in files:
        with open(original, "rb") as f:
            data = f.read(SMALL_FILE_NBYTES[-1])
        for nbytes in SMALL_FILE_NBYTES:
            if nbytes <= len(data):
                path = os.path.join(folder, f"{os.path.basename(original)}.{nbytes}")
                with open(path, "wb") as f:
                    f.write(data[:nbytes])
                small.append(path)
    return small


def print_scaling_rows(label, files, measured, counts):
    """One row for each CPU count: per-file totals (the sums of each file's medians) of wall and
    CPU time, against one CPU's, and the file that gains least."""
    nbytes = sum(os.path.getsize(f) for f in files)
    base_wall = sum(measured[(f, 1)][0] for f in files)
    base_cpu = sum(measured[(f, 1)][1] for f in files)
    for count in counts:
        wall = sum(measured[(f, count)][0] for f in files)
        cpu = sum(measured[(f, count)][1] for f in files)
        rss = max(measured[(f, count)][2] for f in files)
        worst = max(files, key=lambda f: measured[(f, count)][0] / measured[(f, 1)][0])
        worst_ratio = measured[(worst, 1)][0] / measured[(worst, count)][0]
        print(f"  {label:<7}{count:>5}{mb_per_s(nbytes, wall):>9.1f}{base_wall / wall:>10.2f}{wall:>9.3f}"
              f"{cpu:>8.3f}{cpu / base_cpu:>7.2f}{rss:>10}   {worst_ratio:.2f} {os.path.basename(worst)}")


def scaling_table(args, qz_path, files, work_dir):
    """qz compressing the whole folder, file to file, on 1, 2, 4, 8 and all CPUs (or --counts):
    per-file totals of wall and CPU time, for the corpus and for small files cut from it. With
    --baseline, both builds run in turn on every file and count of the same rounds, and each gets
    its rows, its speed-ups over its own one-CPU time."""
    if not ALLOWED_CPUS:
        return
    counts = cpu_counts(args.counts)
    small = make_small_files(files, work_dir)
    programs = [qz_path] + ([os.path.abspath(args.baseline)] if args.baseline else [])
    measured = time_qz_compressions(args, qz_path, files + small, work_dir, counts, programs)
    nbytes = sum(os.path.getsize(f) for f in files)
    print(f"\nscaling: qz compression, {len(files)} files, {nbytes} bytes, and {len(small)} small files (the first "
          f"{', '.join(str(n >> 10) for n in SMALL_FILE_NBYTES)} KiB of each); whole process, CPUs from the end "
          f"of the mask ({len(ALLOWED_CPUS)}), {args.runs} rounds, per-file totals of medians; every file identical "
          f"on every count")
    for program in programs:
        if len(programs) > 1:
            print(f"  {'qz' if program == qz_path else 'baseline'}: {program}")
        print(f"  {'files':<7}{'CPUs':>5}{'MB/s':>9}{'speed-up':>10}{'wall s':>9}{'CPU s':>8}{'CPU/1':>7}"
              f"{'peak KiB':>10}   least speed-up")
        own = {(f, n): value for (f, n, p), value in measured.items() if p == program}
        print_scaling_rows("corpus", files, own, counts)
        print_scaling_rows("small", small, own, counts)


def size_steps(top_nbytes):
    """1 byte, 100 bytes, 4 KiB, then from 16 KiB to `top_nbytes` in steps of 2 (and of 1.5 from
    64 KiB on)."""
    lengths = [1, 100, 4 << 10, top_nbytes] + [16 << 10 << k for k in range(40) if (16 << 10 << k) <= top_nbytes]
    lengths += [n * 3 // 2 for n in lengths if n >= (64 << 10) and n * 3 // 2 <= top_nbytes]
    return sorted(set(lengths))


def sizes_benchmark(args, qz_path, corpus_files, work_dir):
    """qz on one CPU and on 2, 4 ... all CPUs, for inputs from 1 byte to 100 MB cut from the
    corpus: whether any input is slower on several CPUs than on one."""
    folder = os.path.join(work_dir, "sizes")
    os.mkdir(folder)
    data = b"".join(open(f, "rb").read() for f in corpus_files)
    files = []
    # The corpus files one after the other, over and over for the largest, cut to each length.
    for nbytes in size_steps(args.sizes_top):
        path = os.path.join(folder, f"size-{nbytes:010d}")
        with open(path, "wb") as f:
            left = nbytes
            while left > 0:
                f.write(data[:left])
                left -= min(left, len(data))
        files.append(path)
    pin_to_one_cpu(args.cpu)
    counts = cpu_counts(args.counts)
    print(f"input sizes: {len(files)} inputs from 1 byte to {os.path.getsize(files[-1])} bytes cut from the corpus; "
          f"{args.warmup} warm-up, {args.runs} counted, medians; wall time on N CPUs over one CPU's (below 1: faster)")
    measured = time_qz_compressions(args, qz_path, files, work_dir, counts)
    print(f"  {'bytes':>11}{'1 CPU ms':>10}" + "".join(f"{f'{n} CPUs':>9}" for n in counts[1:])
          + "".join(f"{f'CPU {n}/1':>9}" for n in counts[1:]))
    for path in files:
        one = measured[(path, 1)]
        row = f"  {os.path.getsize(path):>11}{one[0] * 1000:>10.2f}"
        row += "".join(f"{measured[(path, n)][0] / one[0]:>9.2f}" for n in counts[1:])
        row += "".join(f"{measured[(path, n)][1] / one[1]:>9.2f}" for n in counts[1:])
        print(row)
    return 0


def generate_never_meeting(folder, nbytes=16 << 20):
    """Inputs on which every position has a 16-byte match, so that a parse started at a segment
    boundary steps by 16 on another residue than the true one and never shares an item boundary
    with it: one byte repeated, short periods, periods around the reach, and a 4080-byte period
    after a 7-byte prefix."""
    import random
    rng = random.Random(17)

    def write(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes(data[:nbytes]))

    write("one-byte", b"a" * nbytes)
    for period in (2, 3, 16, 17, 4080, 4096):
        block = rng.randbytes(period)
        write(f"period-{period:04d}", block * (nbytes // period + 1))
    block = rng.randbytes(4080)
    write("prefix-7-period-4080", rng.randbytes(7) + block * (nbytes // 4080 + 1))


def never_meeting_benchmark(args, qz_path, work_dir):
    """qz on one CPU and on all of them, per never-meeting input: wall time and CPU time."""
    corpus = os.path.join(work_dir, "corpus")
    os.mkdir(corpus)
    generate_never_meeting(corpus)
    files = sorted(os.path.join(corpus, name) for name in os.listdir(corpus))
    pin_to_one_cpu(args.cpu)
    counts = cpu_counts(args.counts) if args.counts else sorted({1, len(ALLOWED_CPUS) or 1})
    print(f"never-meeting inputs: {len(files)} files of {os.path.getsize(files[0])} bytes; qz on "
          f"{' and '.join(map(str, counts))} CPUs; {args.warmup} warm-up, {args.runs} counted, medians")
    measured = time_qz_compressions(args, qz_path, files, work_dir, counts)
    top = counts[-1]
    print(f"  {'input':<22}{'1 CPU MB/s':>11}{f'{top} CPUs MB/s':>14}{'wall all/1':>12}{'CPU all/1':>11}"
          f"{'peak KiB 1/all':>16}")
    for original in files:
        nbytes = os.path.getsize(original)
        one = measured[(original, 1)]
        every = measured[(original, top)]
        print(f"  {os.path.basename(original):<22}{mb_per_s(nbytes, one[0]):>11.1f}{mb_per_s(nbytes, every[0]):>14.1f}"
              f"{every[0] / one[0]:>12.3f}{every[1] / one[1]:>11.2f}{f'{one[2]}/{every[2]}':>16}")
    return 0



def print_against_peer(files, results, peer):
    """One line per input: qz's compression speed (and the baseline's, when one is timed) and its
    ratio to `peer` on the same input, in the same run, slowest ratio first."""
    names = ["qz"] + (["qz baseline"] if (files[0], "qz baseline") in results else [])
    lines = []
    for original in files:
        if (original, peer) not in results:
            return
        nbytes = os.path.getsize(original)
        speed = {name: mb_per_s(nbytes, statistics.median(results[(original, name)]["compress"]))
                 for name in names + [peer]}
        lines.append((speed["qz"] / speed[peer], os.path.basename(original), speed))
    print(f"\ncompression against {peer} on the same input, slowest first")
    header = f"  {'input':<34}" + "".join(f"{name + ' MB/s':>18}" for name in names + [peer])
    header += "".join(f"{name + '/' + peer:>22}" for name in names)
    print(header)
    for _, name, speed in sorted(lines):
        row = f"  {name:<34}" + "".join(f"{speed[n]:>18.1f}" for n in names + [peer])
        row += "".join(f"{speed[n] / speed[peer]:>22.3f}" for n in names)
        print(row)


def main():
    parser = argparse.ArgumentParser(description="Time qz beside gzip, libdeflate, lz4, lzop and zstd.")
    parser.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS, help="folder of files (default $QZ_CORPUS_DIR, else ../shared/corpus)")
    parser.add_argument("--runs", type=int, default=5, help="counted rounds (default 5)")
    parser.add_argument("--warmup", type=int, default=1, help="rounds run first and not counted (default 1)")
    parser.add_argument("--quick", action="store_true", help="smoke mode: one counted round, no warm-up")
    parser.add_argument("--generated", action="store_true", help="use a small generated folder instead of a corpus")
    parser.add_argument("--adversarial", action="store_true",
                        help="use generated inputs made against an exact match search instead of a corpus")
    parser.add_argument("--never-meeting", action="store_true",
                        help="only the one-CPU and all-CPU runs of qz on inputs whose segment parses never meet")
    parser.add_argument("--no-scaling", action="store_true", help="leave out the scaling table")
    parser.add_argument("--scaling", action="store_true",
                        help="only the scaling table (with --baseline, both builds in turn)")
    parser.add_argument("--counts", type=lambda text: [int(n) for n in text.split(",")],
                        help="CPU counts of the scaling table, --sizes and --never-meeting, e.g. 1,2,6,15")
    parser.add_argument("--sizes", action="store_true",
                        help="qz on one CPU and on more, for inputs from 1 byte to --sizes-top cut from the corpus")
    parser.add_argument("--sizes-top", type=int, default=100 << 20, help="the largest input of --sizes (default 100 MiB)")
    parser.add_argument("--qz", default=DEFAULT_QZ, help="the qz binary (default build/qz)")
    parser.add_argument("--aim", default=DEFAULT_AIM,
                        help="with --adversarial: the program that aims inputs at the compressor's hash "
                             "under a known draw (default build/bench/qz_aim; skipped when absent)")
    parser.add_argument("--only", help="with --adversarial: only the inputs whose names contain one of "
                                       "these comma-separated words")
    parser.add_argument("--baseline", help="another qz binary to time beside it, as 'qz baseline'")
    parser.add_argument("--cpu", type=int, help="CPU to pin to (default: the last one allowed)")
    parser.add_argument("--tmp", help="folder for the temporary files (default: a new one under TMPDIR)")
    args = parser.parse_args()
    if args.quick:
        args.runs, args.warmup = 1, 0
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    qz_path = os.path.abspath(args.qz)
    if not os.access(qz_path, os.X_OK):
        print(f"run.py: no qz binary at {qz_path}; build it first or name it with --qz", file=sys.stderr)
        return 1

    work_dir = tempfile.mkdtemp(prefix="qz-bench-", dir=args.tmp)
    try:
        if args.never_meeting:
            return never_meeting_benchmark(args, qz_path, work_dir)
        if args.generated or args.adversarial:
            corpus = os.path.join(work_dir, "corpus")
            os.mkdir(corpus)
            if args.adversarial:
                aim = os.path.abspath(args.aim) if os.access(args.aim, os.X_OK) else None
                if aim is None:
                    print(f"skipped: inputs aimed at the current hash (no {args.aim})")
                generate_adversarial(corpus, aim=aim, only=args.only.split(",") if args.only else None)
            else:
                generate_sample(corpus)
        else:
            corpus = args.corpus
        if not os.path.isdir(corpus):
            print(f"run.py: corpus folder {corpus} not found: name one, set QZ_CORPUS_DIR, or run on a "
                  "generated folder with --generated", file=sys.stderr)
            return 1
        files = sorted(os.path.join(corpus, name) for name in os.listdir(corpus)
                       if name not in NOT_CORPUS and os.path.isfile(os.path.join(corpus, name)))
        if not files:
            print(f"run.py: no files in {corpus}", file=sys.stderr)
            return 1
        if args.sizes:
            return sizes_benchmark(args, qz_path, files, work_dir)
        if args.scaling:
            pin_to_one_cpu(args.cpu)
            scaling_table(args, qz_path, files, work_dir)
            return 0
        return benchmark(args, qz_path, os.path.abspath(corpus), files, work_dir)
    except RuntimeError as error:
        print(f"run.py: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)


def benchmark(args, qz_path, corpus, files, work_dir):
    tools, skipped = find_tools(qz_path, args.baseline and os.path.abspath(args.baseline))
    skipped += add_all_cpu_tools(tools, qz_path)
    pinned = pin_to_one_cpu(args.cpu)

    print(f"corpus: {corpus} ({len(files)} files, {sum(os.path.getsize(f) for f in files)} bytes)")
    print(f"tools: {', '.join(t.name for t in tools)}")
    for name in skipped:
        print(f"skipped: {name} (not installed)")
    print(f"{args.warmup} warm-up round(s), {args.runs} counted, interleaved; {pinned}; medians")
    if TIME_PROGRAM is None:
        print("peak memory: not measured (/usr/bin/time is not installed: apt-get install time)")
    elif args.warmup == 0:
        print("peak memory measured in the counted round: its times include a start of /usr/bin/time")
    sys.stdout.flush()

    results = {}
    round_trips = 0
    # The warm-up rounds measure the peak memory; without them the one counted round does.
    for round_index in range(args.warmup + args.runs):
        counted = round_index >= args.warmup
        measure_memory = round_index < max(args.warmup, 1)
        for original in files:
            for tool in tools:
                run_round(tool, original, work_dir, results, counted, measure_memory)
                round_trips += 1

    totals = {t.name: [0, 0, 0.0, 0.0, 0, 0] for t in tools}  # packed, original, comp s, exp s, rss
    for original in files:
        nbytes = os.path.getsize(original)
        rows = []
        for tool in tools:
            entry = results[(original, tool.name)]
            comp_s = statistics.median(entry["compress"])
            exp_s = statistics.median(entry["expand"])
            packed = entry["packed_nbytes"]
            ratio = nbytes / packed if packed else float("nan")
            comp_rss = entry["rss"].get("compress", 0)
            exp_rss = entry["rss"].get("expand", 0)
            rows.append((tool.name, packed, ratio, mb_per_s(nbytes, comp_s), mb_per_s(nbytes, exp_s),
                         comp_rss, exp_rss))
            total = totals[tool.name]
            total[0] += packed
            total[1] += nbytes
            total[2] += comp_s
            total[3] += exp_s
            total[4] = max(total[4], comp_rss)
            total[5] = max(total[5], exp_rss)
        print_table(f"{os.path.basename(original)} ({nbytes} bytes)", rows, rows[0])

    rows = []
    for tool in tools:
        packed, nbytes, comp_s, exp_s, comp_rss, exp_rss = totals[tool.name]
        rows.append((tool.name, packed, nbytes / packed if packed else float("nan"),
                     mb_per_s(nbytes, comp_s), mb_per_s(nbytes, exp_s), comp_rss, exp_rss))
    print_table(f"total ({totals['qz'][1]} bytes; MB/s from the sums of the medians, peak KiB the largest)",
                rows, rows[0])
    if args.adversarial:
        print_against_peer(files, results, "lz4 -1")
    print_all_cpu_targets(rows)
    if not args.no_scaling:
        scaling_table(args, qz_path, files, work_dir)
    print(f"\nall {round_trips} round trips verified")
    return 0


if __name__ == "__main__":
    sys.exit(main())
