// Process-wide settings of the C allocator, and handing its free memory back to the system.
#pragma once

namespace qel::app {

// Once at start-up, before the first thread. Buffers of a megabyte and more (screen frames,
// PNGs, recognition tensors) come from and go straight back to the system: glibc otherwise raises
// its mmap threshold to the largest block freed so far and keeps such blocks in every thread's
// arena, where they stay after the work is done.
void tune_allocator();

// Gives the allocator's free pages back to the system, in every arena. Takes some milliseconds:
// call it off the main thread once a burst of large buffers is over (an OCR run).
void release_free_memory();

}  // namespace qel::app
