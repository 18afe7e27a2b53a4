// The ThreadSanitizer build's one suppression for the event server.
// glibc keeps the stacks of ended threads in a cache of its own and, when it
// hands one to a new thread, frees the old thread's dynamic TLS blocks
// (_dl_deallocate_tls in ld.so). The cache's lock is inside glibc, out of the
// sanitizer's sight, so that free looks like a race with the ended worker's
// thread_local destructors (in adapter libraries loaded with dlopen), although
// the worker had ended and been joined before. Only that one ld.so frame is
// named; any race in our own code still reports.
extern "C" const char* __tsan_default_suppressions() { return "race:_dl_deallocate_tls\n"; }
