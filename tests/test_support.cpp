/*
 * Helpers shared by the tests: they run the codec over streams or plain memory, check item
 * streams, handle scratch files and start the qz binary. The stream runners wrap a byte vector as
 * a FILE, call the codec, then close the output and hand back its bytes with the counts and CRC.
 * An independent decoder and a rule checker judge item streams without the production expander.
 * The process helpers poll with a deadline, so a program that stalls ends in a result the test can
 * report.
 */
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/expander.h"
#include "codec/fast_compressor.h"
#include "codec/item_format.h"
#include "codec/parse.h"
#include "format/crc16.h"

// The environment of the test process; run_qz_binary copies it entry by entry and never changes
// it.
extern char** environ;

Bytes bytes_of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Words are split at white space and read as base 16, so "1F 0a" gives the two bytes 31 and 10. A
// word that does not start with a hex number makes std::stoul throw.
Bytes hex_bytes(const std::string& hex)
{
    Bytes out;
    std::istringstream words(hex);
    std::string word;
    while (words >> word)
        out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    return out;
}

std::string hex_of(const Bytes& bytes)
{
    std::string out;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char piece[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        out += piece;
    }
    return out;
}

// The stream reads the caller's memory in place, so the data must outlive it. The const_cast is
// sound because the stream is opened for reading.
FILE* open_bytes(const uint8_t* data, size_t size)
{
    // fmemopen refuses a zero-sized buffer, and never writes to one opened for reading.
    static uint8_t empty[1];
    FILE* stream = fmemopen(size ? const_cast<uint8_t*>(data) : empty, size ? size : 1, "rb");
    if (!stream)
        std::abort();
    if (size == 0)
        std::fgetc(stream); // at its end from the start
    return stream;
}

MemoryOutput open_memory_output()
{
    MemoryOutput output{nullptr, nullptr, 0};
    output.stream = open_memstream(&output.buffer, &output.size);
    if (!output.stream)
        std::abort();
    return output;
}

// Ends the life of the output: the stream is closed and its buffer freed, so call it once for each
// output.
Bytes take_output(MemoryOutput* output)
{
    // Closing flushes the stream and brings buffer and size up to date, so it has to come before
    // they are read.
    if (std::fclose(output->stream) != 0)
        std::abort();
    Bytes bytes(output->buffer, output->buffer + output->size);
    std::free(output->buffer);
    return bytes;
}

CodecRun run_codec(StreamCodec codec_run, const uint8_t* data, size_t size)
{
    FILE* in = open_bytes(data, size);
    MemoryOutput out = open_memory_output();
    StreamResult result = codec_run(in, out.stream);
    std::fclose(in);
    return {take_output(&out), result.bytes_in, result.bytes_out, result.crc};
}

CodecRun run_codec(StreamCodec codec_run, const Bytes& input)
{
    return run_codec(codec_run, input.data(), input.size());
}

CodecRun compress_bytes(const Bytes& input)
{
    return run_codec(compress_stream, input);
}

// Gives the compressor the input as one block of memory instead of a stream, for comparison with
// compress_bytes.
CodecRun compress_held_whole(const Bytes& input)
{
    MemoryOutput out = open_memory_output();
    StreamResult result = compress_buffer(input.data(), static_cast<int64_t>(input.size()), out.stream);
    return {take_output(&out), result.bytes_in, result.bytes_out, result.crc};
}

CodecRun expand_bytes(const Bytes& items)
{
    return run_codec(expand_stream, items);
}

// The parser reads the caller's buffer directly, with no stream or copy in between. A draw_seed of
// 0 keeps the draw that the new state came with; another value replaces it before the parse
// begins.
Bytes compress_in_place(const uint8_t* data, size_t size, uint64_t draw_seed)
{
    auto state = new_compressor_state();
    if (draw_seed != 0)
        state->index.draw = hash_draw_from_seed(draw_seed);
    // The view starts at position 0 and is marked as ending the input, so one parse_begin and one
    // parse_finish cover it whole.
    InputView view{data, 0, static_cast<int64_t>(size), true};
    ItemBuffer items;
    parse_begin(*state, view, 0);
    parse_finish(*state, view, items);
    return Bytes(items.bytes.get(), items.bytes.get() + items.nbytes);
}

CodecRun expand_in_place(const uint8_t* items, size_t size)
{
    MemoryOutput out = open_memory_output();
    StreamResult result = expand_items(items, size, out.stream);
    return {take_output(&out), result.bytes_in, result.bytes_out, result.crc};
}

// A plain decoder that takes one item per turn. A control byte of 0x10 or more starts a copy of 2
// to 16 bytes; a lower one starts a run of 1 to 16 literals.
ItemDecode decode_items(const uint8_t* data, size_t size)
{
    ItemDecode decode{{}, 0};
    Bytes& out = decode.output;
    size_t in_next = 0;
    // The next item byte, or -1 once the input has ended.
    auto next = [&]() -> int {
        // Counted before the end check, so reads past the end count too: the single byte 03 asks
        // for four literals, gives four FF bytes and leaves bytes_in at 5.
        decode.bytes_in++;
        return in_next < size ? data[in_next++] : -1;
    };
    while (in_next < size) {
        int control = next();
        if (control >= 0x10) {
            int length = (control >> 4) + 1;
            // The low four bits are the high part of the distance less one: 2F EF is a copy of 3
            // bytes from 15 * 256 + 239 + 1 = 4080 back.
            int distance = ((control & 0x0F) << 8) + next() + 1;
            // Reached when the input ends right after a control byte whose low four bits are 0:
            // next() gives -1, and 0 - 1 + 1 is 0.
            if (distance == 0)
                distance = WINDOW_SIZE;
            // Byte by byte, because a copy may overlap its own output: distance 1 and length 5
            // repeat the last byte five times. Positions before the first byte read as zero.
            for (int k = 0; k < length; k++) {
                int64_t index = static_cast<int64_t>(out.size()) - distance;
                out.push_back(index < 0 ? 0x00 : out[static_cast<size_t>(index)]);
            }
        } else {
            for (int k = 0; k <= control; k++)
                out.push_back(static_cast<uint8_t>(next()));
        }
    }
    return decode;
}

// Returns the first broken rule with the place of its item, or an empty string when the items keep
// the rules and give original_size bytes.
std::string broken_item_rule(const Bytes& items, size_t original_size)
{
    int64_t produced = 0;
    bool short_literal_run_before = false;
    std::string broken;
    walk_items(items, [&](const ItemRead& item) {
        auto where = [&] { return " (item at byte " + std::to_string(item.at) + ")"; };
        if (item.copy) {
            if (item.cut_off)
                broken = "a copy item is cut off" + where();
            else if (item.distance > MAX_DISTANCE)
                broken = "a copy reaches more than 4080 bytes back" + where();
            else if (item.distance > produced)
                broken = "a copy reaches before the first byte" + where();
            short_literal_run_before = false;
        } else {
            if (short_literal_run_before)
                broken = "a short literal run stands before a literal run" + where();
            else if (item.cut_off)
                broken = "a literal run is cut off" + where();
            // A run of the full length may be followed by another, since longer literals have to
            // be split; after a shorter run the next item must be a copy.
            short_literal_run_before = item.len < MAX_ITEM_LEN;
        }
        produced += item.len;
        // Returning false stops the walk, so a later item cannot overwrite the first message.
        return broken.empty();
    });
    if (!broken.empty())
        return broken;
    if (produced != static_cast<int64_t>(original_size))
        return "the items give " + std::to_string(produced) + " bytes, not " + std::to_string(original_size);
    return "";
}

uint16_t crc16_of(const Bytes& data)
{
    return crc16_update(0, data.data(), data.size());
}

ScratchDir::ScratchDir()
{
    // A writable string, because mkdtemp puts the chosen name over the six X characters.
    std::string pattern = (std::filesystem::temp_directory_path() / "qz-test-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::filesystem::remove_all(dir_, ignored);
}

void write_file(const std::string& path, const Bytes& data)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path)
{
    struct stat info;
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is gone.
    return lstat(path.c_str(), &info) == 0;
}

// True once the file is larger than nbytes, false after 20 seconds. A file that does not exist yet
// is simply waited for.
bool wait_for_size(const std::string& path, int64_t nbytes)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat info;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stat(path.c_str(), &info) == 0 && info.st_size > nbytes)
            return true;
        usleep(1000);
    }
    return false;
}

std::map<std::string, int64_t> sizes_in(const std::string& folder)
{
    std::map<std::string, int64_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        struct stat info;
        // An entry that vanished between the listing and this call, such as a temporary file, is
        // left out.
        if (lstat(entry.path().c_str(), &info) == 0)
            sizes[entry.path().filename().string()] = info.st_size;
    }
    return sizes;
}

// Finds a growing file without knowing its name. A file counts when it is larger than nbytes and
// is new or has another size than in `before`, so a large input that was already there does not
// end the wait.
bool wait_for_writing(const std::string& folder, const std::map<std::string, int64_t>& before, int64_t nbytes)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& [name, size] : sizes_in(folder)) {
            auto old = before.find(name);
            if (size > nbytes && (old == before.end() || old->second != size))
                return true;
        }
        usleep(1000);
    }
    return false;
}

// Returns the exit status, or 128 plus the signal number if a signal ended the program (SIGTERM,
// 15, gives 143); -1 means it did not start and -2 that it timed out. With a stdout_path the
// output stays in that file and the returned text is empty.
QzRun run_qz_binary(const std::vector<std::string>& args, const std::string& stdout_path,
                    const std::vector<std::string>& environment_changes)
{
    ScratchDir capture;
    std::string out_path = stdout_path.empty() ? capture.path("stdout") : stdout_path;
    std::string err_path = capture.path("stderr");

    std::vector<char*> argv;
    std::string binary = QZ_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> arg_copies = args;
    for (std::string& arg : arg_copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment_copies;
    for (char** entry = environ; *entry; entry++) {
        std::string_view name(*entry, std::strcspn(*entry, "="));
        // The "=" makes whole names match: a change to TMPDIR=/x drops the inherited TMPDIR but
        // keeps TMP.
        bool replaced = std::any_of(environment_changes.begin(), environment_changes.end(),
                                    [&](const std::string& change) { return change.starts_with(std::string(name) + "="); });
        if (!replaced)
            environment_copies.push_back(*entry);
    }
    environment_copies.insert(environment_copies.end(), environment_changes.begin(), environment_changes.end());
    // Pointers are taken after the last insertion, because growth of environment_copies would move
    // the strings they point into.
    std::vector<char*> envp;
    for (std::string& entry : environment_copies)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int spawn_error = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0)
        return {-1, "", "spawn failed"};

    // A hang is a failure, not a stuck test run: give up after 60 seconds.
    int wait_status = 0;
    for (int waited_ms = 0;; waited_ms += 10) {
        if (waitpid(pid, &wait_status, WNOHANG) == pid)
            break;
        if (waited_ms > 60'000) {
            kill(pid, SIGKILL);
            // Waits for the killed child, so that no zombie process is left.
            waitpid(pid, &wait_status, 0);
            return {-2, "", "timed out"};
        }
        usleep(10'000);
    }
    Bytes out = stdout_path.empty() ? read_file(out_path) : Bytes{};
    Bytes err = read_file(err_path);
    int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return {status, std::string(out.begin(), out.end()), std::string(err.begin(), err.end())};
}

std::string corpus_dir()
{
    return std::filesystem::is_directory(QZ_CORPUS_DIR) ? QZ_CORPUS_DIR : "";
}

std::vector<std::string> corpus_files()
{
    std::vector<std::string> files;
    std::string dir = corpus_dir();
    if (dir.empty())
        return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "README.md" && name != "SHA256SUMS" && name != "build.sh")
            files.push_back(entry.path().string());
    }
    // A directory listing comes in no fixed order; sorting makes the tests go through the files in
    // the same order each run.
    std::sort(files.begin(), files.end());
    return files;
}
