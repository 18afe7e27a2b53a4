// Large instance blocks kept for the next call. An adapter call allocates a
// few blocks of hundreds of kilobytes and frees them at its end; handed back
// to the C heap they shrink it, and the next call grows it again and faults
// every page in anew. A few such blocks are kept here instead.
#pragma once

#include <stddef.h>

// A zeroed block of `size` bytes (calloc's contract); null when out of memory.
void* TakeZeroedBlock(size_t size);

// Frees a block from TakeZeroedBlock or the C heap; a large one may be kept.
void ReturnBlock(void* block);
