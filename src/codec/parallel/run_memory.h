// The memory of one threaded compression: slots of one size in one mapping, made when the run
// begins and given back when it ends, so that what a run touches does not grow with its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace parallel {

// Slots of `slot_nbytes` each, handed out in order and never taken back one by one: the callers
// keep freed slots as spares. The pages come in as they are first touched, in huge pages where
// the system gives them; a run that asks for more than `nslots` gets the rest one allocation at
// a time.
struct SlotArena {
    void* mapping = nullptr;   // on the first arena of a make_arenas call only: it unmaps them all
    size_t mapping_nbytes = 0;
    uint8_t* base = nullptr;   // on a huge-page boundary inside the mapping
    size_t slot_nbytes = 0;
    size_t nslots = 0;
    size_t used = 0;
    std::vector<std::unique_ptr<uint8_t[]>> extra; // slots past nslots
    size_t limit = 0; // the tests' limit on the slots taken (take_slot); 0: none
    SlotArena() = default;
    SlotArena(const SlotArena&) = delete;
    SlotArena& operator=(const SlotArena&) = delete;
    ~SlotArena();
};

// What make_arenas makes an arena of: room for `nslots` slots of at least `slot_nbytes` bytes
// (rounded up to 64), in huge pages when `huge`.
struct ArenaPlan {
    SlotArena* arena;
    size_t slot_nbytes;
    size_t nslots;
    bool huge;
};

// Maps the arenas of `plans` in one mapping, each on a huge-page boundary, which the first one
// unmaps when it goes and must therefore outlive the others. When the mapping fails every slot is
// an allocation of its own.
void make_arenas(std::initializer_list<ArenaPlan> plans);

// A new slot of zero bytes. Throws std::bad_alloc when there is no memory for it.
uint8_t* take_slot(SlotArena& arena);

} // namespace parallel
