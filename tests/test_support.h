// Helpers shared by the tests, the fuzz targets and the microbenchmark: byte strings, in-memory
// streams and runs of the codec, the format's plain decoding and the writer's rules, scratch
// files, the real binary and the corpus. Nothing here depends on a test framework.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "codec/item_format.h"
#include "codec/stream_result.h"

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text);
Bytes hex_bytes(const std::string& hex); // "01 61 62" -> {0x01, 0x61, 0x62}
std::string hex_of(const Bytes& bytes);  // {0x01, 0x61} -> "01 61"

// In-memory streams. A read-only stream over `size` bytes at `data` (reading past them gives EOF;
// the bytes are never written), and a stream that collects what is written to it: take_output()
// closes it and hands the bytes over. A failure to make one aborts.
FILE* open_bytes(const uint8_t* data, size_t size);
struct MemoryOutput {
    FILE* stream;
    char* buffer;
    size_t size;
};
MemoryOutput open_memory_output();
Bytes take_output(MemoryOutput* output);

// What one run of the codec made of a byte string, and what it counted.
struct CodecRun {
    Bytes output;
    int64_t bytes_in;
    int64_t bytes_out;
    uint16_t crc; // the CRC of the original bytes: as read when compressing, as written when expanding
};

// One direction of the codec (compress_stream, expand_stream or the step-by-step compressor) from
// a byte string to a byte string, through in-memory streams.
using StreamCodec = StreamResult (*)(FILE*, FILE*);
CodecRun run_codec(StreamCodec codec_run, const uint8_t* data, size_t size);
CodecRun run_codec(StreamCodec codec_run, const Bytes& input);

CodecRun compress_bytes(const Bytes& input);
CodecRun expand_bytes(const Bytes& items);
// compress_buffer over the input held whole in memory.
CodecRun compress_held_whole(const Bytes& input);
uint16_t crc16_of(const Bytes& data);

// The parse run straight over `size` bytes at `data`, in place, and expand_items over an item
// stream in place: nothing is copied into a larger buffer, so a read past the end is a sanitizer
// report. The parse hashes under the draw of `draw_seed` (hash_draw_from_seed), or under a draw
// of its own when that is 0.
Bytes compress_in_place(const uint8_t* data, size_t size, uint64_t draw_seed = 0);
CodecRun expand_in_place(const uint8_t* items, size_t size);

// The item stream decoded straight from the format's definition, without a ring: the k-th byte of
// a copy is output byte N - distance + k, and 0x00 where that index is negative. An item cut off
// by the end of the input is completed to its declared length with -1 standing in for each missing
// byte: 0xFF as a literal, and -1 as a copy's low displacement byte (so a low nibble of 0 gives
// distance 0, which on the ring of 4096 is the slot being written, that is distance 4096).
// `bytes_in` counts every item byte, the missing ones included.
struct ItemDecode {
    Bytes output;
    int64_t bytes_in;
};
ItemDecode decode_items(const uint8_t* data, size_t size);

// One item of a stream as walk_items meets it: its control byte at `at`, and what that byte
// declares (item_format.h). `cut_off`: the stream ends before the item's last byte; a copy cut
// off before its second byte has distance 0.
struct ItemRead {
    size_t at;
    bool copy;
    int len;       // the bytes it stands for
    int distance;  // a copy's, 1..4096; 0 for a literal run
    size_t nbytes; // the item bytes it declares
    bool cut_off;
};

// Calls visit(item) for each item from the first, in order, to the end of the stream or the first
// cut-off item; stops early when visit returns false. The one walker of item streams in the test
// support; decode_items keeps a plain decoder of its own, as the independent check.
template <typename Visit>
void walk_items(const uint8_t* items, size_t size, Visit visit)
{
    size_t at = 0;
    while (at < size) {
        const uint8_t control = items[at];
        ItemRead item{at, is_copy_control(control), item_len(control), 0,
                      static_cast<size_t>(item_nbytes(control)), false};
        item.cut_off = at + item.nbytes > size;
        if (item.copy && at + 1 < size)
            item.distance = copy_distance(control, items[at + 1]);
        if (!visit(item) || item.cut_off)
            return;
        at += item.nbytes;
    }
}

template <typename Visit>
void walk_items(const Bytes& items, Visit visit)
{
    walk_items(items.data(), items.size(), visit);
}

// The rules every item stream the compressor writes keeps (a reader may not rely on them):
// literal runs of 1..16 bytes, a short one only before a copy or at the end; copies of 2..16
// bytes from 1..4080 bytes back, never from before the first byte; and the last item holds the
// last of `original_size` bytes. Returns the first rule broken, or "" when all hold.
std::string broken_item_rule(const Bytes& items, size_t original_size);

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
// Waits until `path` holds more than `nbytes` bytes, for at most 20 seconds by the clock (a count
// of 1 ms sleeps runs longer on a loaded machine).
bool wait_for_size(const std::string& path, int64_t nbytes);
// The size of every file in `folder`, hidden ones included, by name.
std::map<std::string, int64_t> sizes_in(const std::string& folder);
// Waits until a file in `folder` that is new since `before`, or whose size has changed since,
// holds more than `nbytes` bytes: a run has begun to write, wherever it writes (into its output,
// or into the file that is to replace it). For at most 20 seconds by the clock.
bool wait_for_writing(const std::string& folder, const std::map<std::string, int64_t>& before, int64_t nbytes);

// One run of build/qz: its exit status and everything it printed. `stdout_path`, when given,
// receives standard output instead of the capture (for instance /dev/full). Each entry of
// `environment_changes` ("NAME=value") replaces that variable, or adds it, for the child alone.
struct QzRun {
    int status;
    std::string out;
    std::string err;
};

QzRun run_qz_binary(const std::vector<std::string>& args, const std::string& stdout_path = "",
                    const std::vector<std::string>& environment_changes = {});

// The corpus of real files (the CMake setting QZ_CORPUS_DIR), or "" when it is absent.
std::string corpus_dir();
std::vector<std::string> corpus_files();
