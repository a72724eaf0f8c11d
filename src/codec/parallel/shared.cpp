// Stopping a run, the pools of the shared record (states and segment buffers, made once in the
// run's arenas and used again once free), each worker's room for items, and the chunks' copies of
// their items.
#include "codec/parallel/shared.h"

#include <cstring>
#include <new>

namespace parallel {

void stop(Shared& sh, Failure failure, int error)
{
    // A failure that comes after a normal end is still recorded; a second one changes nothing
    // here.
    if (failure != Failure::none && sh.failure == Failure::none) {
        sh.failure = failure;
        sh.failure_error = error;
    }
    sh.stopping = true;
    // Workers may be waiting on either condition, so both wake everyone; only the calling thread
    // waits on main_cv.
    sh.work_cv.notify_all();
    sh.buffer_cv.notify_all();
    sh.main_cv.notify_one();
}

ItemBuffer take_item_room(Shared& sh)
{
    ItemBuffer items;
    // The arena keeps the slot, so the deleter is told not to free it.
    items.bytes = ItemRoom(take_slot(sh.item_arena), ItemRoomDelete{false});
    items.capacity = sh.item_arena.slot_nbytes;
    return items;
}

ItemBuffer copy_items(Shared& sh, const ItemBuffer& room)
{
    // With a limit of 2, the counts 0 and 1 pass and the third copy throws.
    if (sh.item_copy_limit > 0 && sh.item_copies.fetch_add(1, std::memory_order_relaxed) >= sh.item_copy_limit)
        throw std::bad_alloc();
    ItemBuffer items;
    items.bytes = ItemRoom(std::make_unique_for_overwrite<uint8_t[]>(room.nbytes).release());
    std::memcpy(items.bytes.get(), room.bytes.get(), room.nbytes);
    items.nbytes = items.capacity = room.nbytes;
    return items;
}

CompressorState* take_state(Shared& sh)
{
    // Nothing here clears a spare: it still holds what it was given back with.
    if (sh.spare_states.empty())
        return reinterpret_cast<CompressorState*>(take_slot(sh.state_arena));
    CompressorState* state = sh.spare_states.back();
    sh.spare_states.pop_back();
    return state;
}

void give_back_state(Shared& sh, Stream& s)
{
    // Without this check a second call would add a null to the spares.
    if (s.state)
        sh.spare_states.push_back(s.state);
    s.state = nullptr;
}

void drop_stream(Shared& sh, Stream& s)
{
    // Must come first: the reset destroys `s`, and with it the only pointer to its state.
    give_back_state(sh, s);
    sh.streams[s.segment].reset();
}

std::unique_ptr<SegmentBuffer> take_buffer(Shared& sh)
{
    std::unique_ptr<SegmentBuffer> buffer;
    // A spare keeps its old base, end and CRC until its reader overwrites them.
    if (!sh.spare_buffers.empty()) {
        buffer = std::move(sh.spare_buffers.back());
        sh.spare_buffers.pop_back();
        return buffer;
    }
    buffer = std::make_unique<SegmentBuffer>();
    buffer->bytes = take_slot(sh.buffer_arena);
    return buffer;
}

} // namespace parallel
