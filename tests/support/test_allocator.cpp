// See test_allocator.hpp.
#include "tests/support/test_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace orv::test {
namespace {

// The largest size_t, used as a threshold that no ordinary request reaches.
constexpr std::size_t kNever = ~std::size_t{0};
// Both atomics start from constants, so they are ready for allocations made before main().
std::atomic<long long> live{0};
std::atomic<std::size_t> failing_from{kNever};

void* allocate(std::size_t size)
{
    // The threshold itself fails too: with 100 set, 99 bytes succeed and 100 throw. A request for
    // zero bytes takes one, because operator new must return a non-null pointer.
    void* block = size >= failing_from.load(std::memory_order_relaxed) ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    // Counted only after success, so a failed request leaves the balance unchanged.
    live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void deallocate(void* block) noexcept
{
    // Deleting null is legal and must not lower the count.
    if (block != nullptr) {
        live.fetch_sub(1, std::memory_order_relaxed);
        std::free(block);
    }
}

}  // namespace

long long live_allocations() { return live.load(); }
void fail_allocations_from(std::size_t size) { failing_from.store(size); }
void stop_failing_allocations() { failing_from.store(kNever); }

}  // namespace orv::test

void* operator new(std::size_t size) { return orv::test::allocate(size); }
void* operator new[](std::size_t size) { return orv::test::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The function is noexcept, so an escaping bad_alloc would end the program; it becomes a null
    // result instead.
    try {
        return orv::test::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { orv::test::deallocate(block); }
void operator delete[](void* block) noexcept { orv::test::deallocate(block); }
// The size is ignored, since blocks are counted, not bytes.
void operator delete(void* block, std::size_t) noexcept { orv::test::deallocate(block); }
void operator delete[](void* block, std::size_t) noexcept { orv::test::deallocate(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { orv::test::deallocate(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { orv::test::deallocate(block); }
