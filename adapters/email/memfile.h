// A stdio stream over a growing block of memory, for message files that live
// only while one message is prepared and sent: it reads, writes and seeks
// like a file without a system call, and TruncateStream cuts it like
// ftruncate cuts a file.
#pragma once

#include <stdio.h>

// A new empty stream open for reading and writing, or null (errno set).
// fclose releases it.
FILE* OpenMemoryStream();
// Cuts the stream's content (a file or a memory stream) to `size` bytes
// after writing out its buffer; the position stays. False on failure.
bool TruncateStream(FILE* f, long size);
