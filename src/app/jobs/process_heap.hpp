#pragma once
// How this process's heap is set up for the buffers a track is made of, before any thread starts.

namespace morva {

// A track's channels, renders and codes are buffers of a hundred megabytes and more, made and dropped stage
// after stage. Call first thing in main (or in any process that runs the application's jobs): the heap
// reuses what is freed, and its room lies on large pages.
void prepare_process_heap();

}  // namespace morva
