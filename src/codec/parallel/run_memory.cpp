// Slots in one mapping, on huge pages where the system gives them. The states, segment buffers
// and item room of a threaded run were each a fresh allocation, and their first touch cost a page
// fault for every 4 KiB: on this machine 8 MiB touched page by page took 9.4 ms, in huge pages
// 1.0 ms; on a 2.6 MB file the run's page faults fell from 1,430 to 350. A huge page is zeroed
// whole at its first touch, so slots touched only in part (the room of a worker's chunks' items,
// mostly a few KiB of 70) stay on pages of 4 KiB: in huge pages they made the kernel zero 3 times as much
// on a 4 MiB file on 5 CPUs.
#include "codec/parallel/run_memory.h"

#include <new>

#include <sys/mman.h>

namespace parallel {

namespace {

constexpr size_t HUGE_PAGE_NBYTES = 2 << 20;

// An arena's share of the mapping: its slots, rounded up to whole huge pages.
size_t region_nbytes(const SlotArena& arena, size_t nslots)
{
    return (arena.slot_nbytes * nslots + HUGE_PAGE_NBYTES - 1) / HUGE_PAGE_NBYTES * HUGE_PAGE_NBYTES;
}

} // namespace

SlotArena::~SlotArena()
{
    if (mapping)
        munmap(mapping, mapping_nbytes);
}

void make_arenas(std::initializer_list<ArenaPlan> plans)
{
    // One mapping for all: at the end of a run each unmapping is a round of TLB shootdowns on the
    // CPUs the workers ran on.
    size_t nbytes = 0;
    for (const ArenaPlan& plan : plans) {
        plan.arena->slot_nbytes = (plan.slot_nbytes + 63) / 64 * 64;
        nbytes += region_nbytes(*plan.arena, plan.nslots);
    }
    // One huge page more, so that the slots can begin on a huge-page boundary.
    void* at = mmap(nullptr, nbytes + HUGE_PAGE_NBYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return;
    plans.begin()->arena->mapping = at;
    plans.begin()->arena->mapping_nbytes = nbytes + HUGE_PAGE_NBYTES;
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(at) + HUGE_PAGE_NBYTES - 1) & ~(HUGE_PAGE_NBYTES - 1);
    auto* next = reinterpret_cast<uint8_t*>(aligned);
    for (const ArenaPlan& plan : plans) {
        SlotArena& arena = *plan.arena;
        size_t region = region_nbytes(arena, plan.nslots);
        arena.base = next;
        if (plan.huge)
            madvise(arena.base, region, MADV_HUGEPAGE); // advice only: without it the slots work the same
        arena.nslots = plan.nslots;
        next += region;
    }
}

uint8_t* take_slot(SlotArena& arena)
{
    if (arena.limit != 0 && arena.used + arena.extra.size() >= arena.limit)
        throw std::bad_alloc();
    if (arena.used < arena.nslots)
        return arena.base + arena.slot_nbytes * arena.used++;
    arena.extra.push_back(std::make_unique<uint8_t[]>(arena.slot_nbytes));
    return arena.extra.back().get();
}

} // namespace parallel
