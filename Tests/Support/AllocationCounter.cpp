/*
 * Replaces the global operator new and delete with malloc and free, and counts allocations while a
 * scope asks for it. Both variables are thread-local, so counting needs no lock and a scope sees
 * only its own thread's allocations. The total is never reset; each scope subtracts the value it
 * started from.
 */
#include "Support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local bool countingEnabled = false;
thread_local std::size_t allocationCount = 0;

void* allocate (std::size_t size)
{
    if (countingEnabled)
        ++allocationCount;

    // malloc may return null for size 0, which would look like a failure, so one byte is requested
    // instead.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size)                                   { return allocate (size); }
void* operator new[] (std::size_t size)                                 { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept   { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { try { return allocate (size); } catch (...) { return nullptr; } }
void operator delete (void* p) noexcept                                 { std::free (p); }
void operator delete[] (void* p) noexcept                               { std::free (p); }
void operator delete (void* p, std::size_t) noexcept                    { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept                  { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept          { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept        { std::free (p); }

namespace lumora::test
{
ScopedAllocationCounter::ScopedAllocationCounter() noexcept
    : startCount (allocationCount), wasCounting (countingEnabled)
{
    countingEnabled = true;
}

ScopedAllocationCounter::~ScopedAllocationCounter() noexcept
{
    // Restoring the earlier flag, not false, keeps an outer scope counting: 2 allocations outside
    // and 3 inside give 3 for the inner scope and 5 for the outer.
    countingEnabled = wasCounting;
}

std::size_t ScopedAllocationCounter::getCount() const noexcept
{
    return allocationCount - startCount;
}
} // namespace lumora::test
