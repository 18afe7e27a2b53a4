// Queue watches that cannot reach their queue (the queue manager is down,
// the queue does not exist, the adapter refused the watch). The resource
// manager's listeners find out on their own threads, from start-up on, and
// tell the log function the server gives the resource manager; that
// function shows these messages where an operator looks, whatever the
// logging settings: standard error and the report log, as a watched folder
// that is missing is shown. The message log gets them as before.
#pragma once

namespace qrx::launcher {

// The resource manager's log function (RMLogFn): the message log, and for a
// queue watch's source that cannot be reached or can be reached again,
// standard error and the report log too. Any thread.
int ResourceManagerLog(int id, const char* detail, int instance, const char* file, int line);

}  // namespace qrx::launcher
