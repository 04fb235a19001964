// The replaced allocation functions behind AllocationLimit. Every non-aligned form is
// replaced, so that memory from any of them is given back with the matching free (the
// sanitizers would report a mix of their allocator and ours); the aligned forms are left
// to the library, which pairs them among themselves.
#include "tests/support/allocation_limit.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace pelmora::testing {
namespace {

std::atomic<std::size_t> largest_allowed{SIZE_MAX};

void* Allocate(std::size_t size) {
  if (size > largest_allowed.load(std::memory_order_relaxed)) throw std::bad_alloc();
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

AllocationLimit::AllocationLimit(std::size_t largest) { largest_allowed = largest; }

AllocationLimit::~AllocationLimit() { largest_allowed = SIZE_MAX; }

}  // namespace pelmora::testing

void* operator new(std::size_t size) { return pelmora::testing::Allocate(size); }
void* operator new[](std::size_t size) { return pelmora::testing::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return pelmora::testing::AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return pelmora::testing::AllocateOrNull(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
