// Opening the files the adapter writes its trace, audit and debug logs to.
// A log's name comes from a command line, an option file or the environment,
// and the folder it is in may be writable by others: a symbolic link planted
// there must not make the adapter empty or write another file, and a FIFO
// must not hold it, and a file another user owns or may write must not be
// written into (it would show them the trace), nor a file the server
// reads or another live log. So the one opener of logs takes it
// (sysio/logopen.h), and the file is made the running user's alone.
#pragma once

#include <stdio.h>

#include <string>

// The log file at `path` for appending, emptied first when `empty`, mode
// 0600. Null when it cannot be used, with the reason in `why`.
FILE* OpenLogFile(const char* path, bool empty, std::string* why);
