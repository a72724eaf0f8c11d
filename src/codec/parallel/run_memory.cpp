// Slots in one mapping, on huge pages where the system gives them. The states, segment buffers
// and item room of a threaded run were each a fresh allocation, and their first touch cost a page
// fault for every 4 KiB: on this machine 8 MiB touched page by page took 9.4 ms, in huge pages
// 1.0 ms; on a 2.6 MB file the run's page faults fell from 1,430 to 350. A huge page is zeroed
// whole at its first touch, so slots touched only in part (the room of chunks' items, mostly a
// few KiB of 70) stay on pages of 4 KiB: in huge pages they made the kernel zero 3 times as much
// on a 4 MiB file on 5 CPUs.
#include "codec/parallel/run_memory.h"

#include <cassert>
#include <cstddef>
#include <new>

#include <sys/mman.h>

namespace parallel {

namespace {

constexpr size_t HUGE_PAGE_NBYTES = 2 << 20;

// Rounded up to whole huge pages.
size_t whole_huge_pages(size_t nbytes)
{
    return (nbytes + HUGE_PAGE_NBYTES - 1) / HUGE_PAGE_NBYTES * HUGE_PAGE_NBYTES;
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
    // CPUs the workers ran on. The slots on huge pages lie in the order they are taken, states
    // and segment buffers mixed, so that a run touches as few huge pages as it can, each zeroed
    // whole at its first touch: with the two arenas apart, a run on 2 threads, which takes 2 or 3
    // states and 2 to 4 buffers, touched two, each a fresh page of 2 MiB to zero.
    size_t huge_nbytes = 0;
    size_t nbytes = 0;
    for (const ArenaPlan& plan : plans) {
        plan.arena->slot_nbytes = (plan.slot_nbytes + 63) / 64 * 64;
        if (plan.huge)
            huge_nbytes += plan.arena->slot_nbytes * plan.nslots;
        else
            nbytes += whole_huge_pages(plan.arena->slot_nbytes * plan.nslots);
    }
    huge_nbytes = whole_huge_pages(huge_nbytes);
    nbytes += huge_nbytes;
    // One huge page more, so that the slots can begin on a huge-page boundary.
    void* at = mmap(nullptr, nbytes + HUGE_PAGE_NBYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return;
    SlotArena& first = *plans.begin()->arena;
    first.mapping = at;
    first.mapping_nbytes = nbytes + HUGE_PAGE_NBYTES;
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(at) + HUGE_PAGE_NBYTES - 1) & ~(HUGE_PAGE_NBYTES - 1);
    auto* next = reinterpret_cast<uint8_t*>(aligned);
    // The shared huge pages first, in the record of the first arena on them.
    SlotPages* huge = nullptr;
    for (const ArenaPlan& plan : plans)
        if (plan.huge && !huge)
            huge = &plan.arena->own_pages;
    if (huge) {
        madvise(next, huge_nbytes, MADV_HUGEPAGE); // advice only: without it the slots work the same
        *huge = {next, next + huge_nbytes};
        next += huge_nbytes;
    }
    for (const ArenaPlan& plan : plans) {
        SlotArena& arena = *plan.arena;
        arena.nslots = plan.nslots;
        if (plan.huge) {
            arena.pages = huge;
            continue;
        }
        size_t region = whole_huge_pages(arena.slot_nbytes * plan.nslots);
        arena.own_pages = {next, next + region};
        arena.pages = &arena.own_pages;
        next += region;
    }
}

uint8_t* take_slot(SlotArena& arena)
{
    if (arena.limit != 0 && arena.used + arena.extra.size() >= arena.limit)
        throw std::bad_alloc();
    // Each arena takes at most nslots from its pages, which hold that many for every arena on them.
    if (arena.used < arena.nslots && arena.pages) {
        uint8_t* slot = arena.pages->next;
        assert(arena.pages->end - slot >= static_cast<ptrdiff_t>(arena.slot_nbytes));
        arena.pages->next += arena.slot_nbytes;
        arena.used++;
        return slot;
    }
    arena.extra.push_back(std::make_unique<uint8_t[]>(arena.slot_nbytes));
    return arena.extra.back().get();
}

} // namespace parallel
