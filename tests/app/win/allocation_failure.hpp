// Failing allocations on demand, for tests of what survives running out of memory.
#pragma once

#include <cstddef>

namespace orv::test {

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
