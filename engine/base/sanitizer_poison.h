#pragma once

// Memory that an allocator of ours keeps for reuse is poisoned for the
// address sanitizer while it is kept, so that a use after it was given back
// is still reported. Nothing in other builds.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MORVAT_POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define MORVAT_UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
#define MORVAT_POISON(Address, Size) ((void)(Address), (void)(Size))
#define MORVAT_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif
