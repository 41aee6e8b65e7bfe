#pragma once

#include <cstddef>

// Counts heap allocations made through the global operator new on the calling
// thread while a scope is active. The operators are replaced for the whole test
// binary that links the test support library (AllocationCounter.cpp); counting
// only happens inside a scope.
namespace lumora::test
{
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter() noexcept;
    ~ScopedAllocationCounter() noexcept;

    ScopedAllocationCounter (const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator= (const ScopedAllocationCounter&) = delete;

    /** Allocations on this thread since the scope began. */
    std::size_t getCount() const noexcept;

private:
    std::size_t startCount;
    bool wasCounting;
};
} // namespace lumora::test
