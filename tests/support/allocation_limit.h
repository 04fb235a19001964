// A limit on the size of one allocation, for tests of what a program does when memory runs
// out. Linking allocation_limit.cc into a test program replaces its global operator new and
// delete; without a limit in force they allocate as usual.
#pragma once

#include <cstddef>

namespace pelmora::testing {

// While one exists, every request through operator new for more than `largest` bytes fails
// with std::bad_alloc (or a null pointer from the nothrow forms), as it would in a process
// whose address space is used up.
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t largest);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace pelmora::testing
