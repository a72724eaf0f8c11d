// Writing the expander's blocks on a thread of its own.
//
// Expansion decodes at 1 to 3 GB/s, about what the kernel takes to put fresh pages under a file,
// so a decoder that writes its own blocks spends half its time in write(2). Here the decoder
// hands each full block to this thread and decodes the next one into a second buffer meanwhile:
// a one-slot queue, since the decoder has only two blocks, and the one being written is the
// other one. The thread also folds the bytes it wrote into the CRC, so the CRC covers exactly
// what the output took, and a failed write stops all writing: the decoder learns of it at its
// next hand-over and stops too.
//
// The thread takes no SIGINT, SIGTERM or SIGHUP: a handler that removes the output runs on the
// decoding thread, as it did with no second thread. SIGPIPE and SIGXFSZ stay as they were, since
// the kernel sends them to the thread that wrote.
#include "codec/block_writer.h"

#include <cassert>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include "format/crc16.h"

namespace {

// Writes one block and folds it into the counts; after a failed write the bytes are dropped.
// Called by the thread that writes, with the fields its own (see BlockWriter).
void write_and_count(FILE* output, const uint8_t* data, size_t nbytes, int64_t& bytes_out, uint16_t& crc,
                     int& write_error)
{
    if (write_error != 0 || nbytes == 0)
        return;
    errno = 0;
    if (std::fwrite(data, 1, nbytes, output) == nbytes) {
        crc = crc16_update(crc, data, nbytes);
        bytes_out += static_cast<int64_t>(nbytes);
    } else {
        write_error = errno ? errno : EIO;
    }
}

// How long a thread that waits for the other one spins before it sleeps. An idle CPU of a virtual
// machine takes long to wake: with no spinning the decoder of a 100 MB expansion waited 35 to
// 44 ms in all for 82 hand-overs, as long as the writer sat idle. Spinning up to 50 us took the
// run from 72.7 to 68.4 ms (1000 us: 66.9, but on a busy machine twice as slow).
constexpr auto SPIN_LIMIT = std::chrono::microseconds(50);

// Waits until `ready()`, spinning at first. REQUIRES: `lock` holds writer.mutex; ready() reads
// only the atomic fields.
template <typename Ready>
void wait_for(BlockWriter& writer, std::unique_lock<std::mutex>& lock, Ready ready)
{
    if (ready())
        return;
    lock.unlock();
    auto start = std::chrono::steady_clock::now();
    for (unsigned spins = 1; !ready(); spins++) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (spins % 64 == 0 && std::chrono::steady_clock::now() - start > SPIN_LIMIT)
            break;
    }
    lock.lock();
    writer.changed.wait(lock, ready);
}

void writing_thread(BlockWriter& writer)
{
    std::unique_lock<std::mutex> lock(writer.mutex);
    for (;;) {
        wait_for(writer, lock, [&] { return writer.queued_count > 0 || writer.closing; });
        if (writer.queued_count == 0)
            return; // closing, and everything is written
        const uint8_t* data = writer.queued[writer.first].data;
        size_t nbytes = writer.queued[writer.first].nbytes;
        int64_t bytes_out = writer.bytes_out;
        uint16_t crc = writer.crc;
        int write_error = writer.write_error;
        lock.unlock();
        write_and_count(writer.output, data, nbytes, bytes_out, crc, write_error);
        lock.lock();
        writer.bytes_out = bytes_out;
        writer.crc = crc;
        writer.write_error = write_error;
        writer.first = (writer.first + 1) % WRITER_MAX_QUEUED;
        writer.queued_count--;
        writer.changed.notify_all();
    }
}

// Waits until the thread holds at most `count` blocks; returns the error so far. REQUIRES: `lock`
// holds writer.mutex.
int wait_until_queued_at_most(BlockWriter& writer, std::unique_lock<std::mutex>& lock, int count)
{
    wait_for(writer, lock, [&] { return writer.queued_count <= count; });
    return writer.write_error;
}

// Starts the thread with SIGINT, SIGTERM and SIGHUP blocked; false when it cannot be had.
bool start_thread(BlockWriter& writer)
{
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    bool started = true;
    try {
        writer.thread = std::thread(writing_thread, std::ref(writer));
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

} // namespace

bool more_than_one_cpu()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    return sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 1;
}

void start_writes(BlockWriter& writer, FILE* output, const WriterPlan& plan)
{
    assert(plan.max_queued >= 1 && plan.max_queued < WRITER_MAX_QUEUED); // room for one more while handing over
    writer.output = output;
    writer.plan = plan;
}

int write_block_async(BlockWriter& writer, const uint8_t* data, size_t nbytes)
{
    if (!writer.thread.joinable()) {
        if (!writer.plan.use_thread || writer.bytes_out < writer.plan.background_after_nbytes)
            return write_block_now(writer, data, nbytes);
        if (!start_thread(writer)) {
            writer.plan.use_thread = false; // no thread to be had: write on this one
            return write_block_now(writer, data, nbytes);
        }
    }
    std::unique_lock<std::mutex> lock(writer.mutex);
    if (writer.write_error != 0)
        return writer.write_error;
    assert(writer.queued_count <= writer.plan.max_queued);
    writer.queued[(writer.first + writer.queued_count) % WRITER_MAX_QUEUED] = {data, nbytes};
    writer.queued_count++;
    writer.changed.notify_all();
    if (writer.queued_count > writer.plan.max_queued)
        return wait_until_queued_at_most(writer, lock, writer.plan.max_queued / 2);
    return writer.write_error;
}

int write_block_now(BlockWriter& writer, const uint8_t* data, size_t nbytes)
{
    if (writer.thread.joinable()) {
        std::unique_lock<std::mutex> lock(writer.mutex);
        if (wait_until_queued_at_most(writer, lock, 0) != 0)
            return writer.write_error;
        // The thread waits for the next block: the fields are ours while the lock is held.
        write_and_count(writer.output, data, nbytes, writer.bytes_out, writer.crc, writer.write_error);
        return writer.write_error;
    }
    write_and_count(writer.output, data, nbytes, writer.bytes_out, writer.crc, writer.write_error);
    return writer.write_error;
}

void finish_writes(BlockWriter& writer, StreamResult& result)
{
    if (writer.thread.joinable()) {
        {
            std::unique_lock<std::mutex> lock(writer.mutex);
            wait_until_queued_at_most(writer, lock, 0);
            writer.closing = true;
            writer.changed.notify_all();
        }
        writer.thread.join();
    }
    assert(writer.queued_count == 0);
    result.bytes_out = writer.bytes_out;
    result.crc = writer.crc;
    result.write_error = writer.write_error;
}
