#pragma once
// How this process's heap is set up for the buffers a track is made of, before any thread starts, and how
// the room those buffers will take is brought in ahead of them.
#include <cstddef>

// Set where a sanitizer keeps the heap (and its shadow memory) in place of the C library's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVA_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MORVA_SANITIZED_HEAP 1
#endif
#endif

namespace morva {

// A track's channels, renders and codes are buffers of a hundred megabytes and more, made and dropped stage
// after stage. Call first thing in main (or in any process that runs the application's jobs): the heap
// reuses what is freed, and its room lies on large pages.
void prepare_process_heap();

// The heap will soon hold `bytes` more than it holds now (a track about to be mastered): that much of its
// room is brought in ahead of use by warming threads of the process's own, at its own priority, beside the
// work. Nothing without a room.
void expect_heap_growth(std::size_t bytes);

}  // namespace morva
