#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/compressor.h"
#include "codec/expander.h"
#include "format/crc16.h"

extern char** environ;

Bytes bytes_of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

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
    char piece[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        out += piece;
    }
    return out;
}

namespace {

FILE* stream_holding(const Bytes& data)
{
    FILE* stream = std::tmpfile();
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), stream);
    std::rewind(stream);
    return stream;
}

Bytes stream_contents(FILE* stream)
{
    std::fflush(stream);
    Bytes out(static_cast<size_t>(std::ftell(stream)));
    std::rewind(stream);
    if (!out.empty())
        out.resize(std::fread(out.data(), 1, out.size(), stream));
    return out;
}

} // namespace

CodecRun run_codec(StreamCodec codec_run, const Bytes& input)
{
    FILE* in = stream_holding(input);
    FILE* out = std::tmpfile();
    StreamResult result = codec_run(in, out);
    CodecRun run{stream_contents(out), result.bytes_in, result.bytes_out, result.crc};
    std::fclose(in);
    std::fclose(out);
    return run;
}

CodecRun compress_bytes(const Bytes& input)
{
    return run_codec(compress_stream, input);
}

CodecRun expand_bytes(const Bytes& items)
{
    return run_codec(expand_stream, items);
}

uint16_t crc16_of(const Bytes& data)
{
    return crc16_update(0, data.data(), data.size());
}

ScratchDir::ScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qz-test-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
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
    return lstat(path.c_str(), &info) == 0;
}

QzRun run_qz_binary(const std::vector<std::string>& args, const std::string& stdout_path)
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int spawn_error = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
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
    const char* candidates[] = {QZ_SOURCE_DIR "/../shared/corpus"};
    for (const char* dir : candidates)
        if (std::filesystem::is_directory(dir))
            return dir;
    return "";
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
    std::sort(files.begin(), files.end());
    return files;
}
