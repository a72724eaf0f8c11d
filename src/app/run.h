// Run control: argument check, mode choice, streams, header, codec, checks and report.
#pragma once

// The whole of one run of qz. Returns 0 after a successful run; every failure ends the process
// from inside with status 1, after one message on standard error.
int run_qz(int argc, char** argv);

[[noreturn]] void fail_usage();
[[noreturn]] void fail_length();
[[noreturn]] void fail_crc();
