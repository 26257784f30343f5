#pragma once

// Counts the heap allocations made through operator new by each thread, for
// tests and benchmarks that show that a path allocates nothing:
//
//   const std::uint64_t before = mtest::ThreadAllocations();
//   ... the path ...
//   EXPECT_EQ(mtest::ThreadAllocations() - before, 0u);
//
// It replaces the program's operator new and delete (on malloc and free), so
// a program includes it in exactly one of its sources. The replacements stay
// out of line, so that the compiler does not pair malloc with a delete it
// sees through.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace mtest {

inline std::uint64_t& ThreadAllocationCount() {
  thread_local std::uint64_t count = 0;
  return count;
}

// The allocations the calling thread has made so far.
inline std::uint64_t ThreadAllocations() {
  return ThreadAllocationCount();
}

}  // namespace mtest

[[gnu::noinline]] void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
  ++mtest::ThreadAllocationCount();
  return std::malloc(Size == 0 ? 1 : Size);
}
[[gnu::noinline]] void* operator new[](std::size_t Size, const std::nothrow_t& Tag) noexcept {
  return operator new(Size, Tag);
}
[[gnu::noinline]] void* operator new(std::size_t Size) {
  if (void* block = operator new(Size, std::nothrow)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t Size) {
  return operator new(Size);
}
[[gnu::noinline]] void operator delete(void* Block) noexcept {
  std::free(Block);
}
[[gnu::noinline]] void operator delete[](void* Block) noexcept {
  std::free(Block);
}
[[gnu::noinline]] void operator delete(void* Block, std::size_t) noexcept {
  std::free(Block);
}
[[gnu::noinline]] void operator delete[](void* Block, std::size_t) noexcept {
  std::free(Block);
}
[[gnu::noinline]] void operator delete(void* Block, const std::nothrow_t&) noexcept {
  std::free(Block);
}
[[gnu::noinline]] void operator delete[](void* Block, const std::nothrow_t&) noexcept {
  std::free(Block);
}
