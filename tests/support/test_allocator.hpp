// The global operator new of the test executable that links
// tests/support/test_allocator.cpp: it counts the blocks still alive and can
// fail on demand, for tests of leaks and of running out of memory.
#pragma once

#include <cstddef>

namespace orv::test {

// Heap blocks from operator new not yet deleted.
long long live_allocations();

// From now on every allocation of at least `size` bytes throws std::bad_alloc.
void fail_allocations_from(std::size_t size);
// Allocations succeed again.
void stop_failing_allocations();

// Fails allocations for the scope's lifetime.
class FailingAllocations {
public:
    explicit FailingAllocations(std::size_t size) { fail_allocations_from(size); }
    ~FailingAllocations() { stop_failing_allocations(); }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace orv::test
