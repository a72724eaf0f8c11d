// Helpers shared by the tests: byte strings, in-memory runs of the codec, and the real binary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/stream_result.h"

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text);
Bytes hex_bytes(const std::string& hex); // "01 61 62" -> {0x01, 0x61, 0x62}
std::string hex_of(const Bytes& bytes);  // {0x01, 0x61} -> "01 61"

// What one run of the codec made of a byte string, and how far the counters moved.
struct CodecRun {
    Bytes output;
    int64_t bytes_in;
    int64_t bytes_out;
    uint16_t crc; // the CRC of the original bytes: as read when compressing, as written when expanding
};

// One direction of the codec (compress_stream, expand_stream or a reference of either) from a
// byte string to a byte string, through temporary files.
using StreamCodec = StreamResult (*)(FILE*, FILE*);
CodecRun run_codec(StreamCodec codec_run, const Bytes& input);

CodecRun compress_bytes(const Bytes& input);
CodecRun expand_bytes(const Bytes& items);
uint16_t crc16_of(const Bytes& data);

// A fresh scratch folder, removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

void write_file(const std::string& path, const Bytes& data);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

// One run of build/qz: its exit status and everything it printed. `stdout_path`, when given,
// receives standard output instead of the capture (for instance /dev/full).
struct QzRun {
    int status;
    std::string out;
    std::string err;
};

QzRun run_qz_binary(const std::vector<std::string>& args, const std::string& stdout_path = "");

// The corpus of real files, or "" when it is absent.
std::string corpus_dir();
std::vector<std::string> corpus_files();
