// Looking a function up by its name at run time (a database client's entry
// points, an adapter's or exit library's functions, a stand-in found in the
// process). The lookup hands out a library's own functions only, never one
// of the system's C or C++ libraries, its dynamic loader or a sanitizer's
// stand-ins for them: files, folders and processes are reached through
// sysio/'s checked calls, and a name put together at run time must not
// reach open, unlink or execve past the direct-call test, which sees names
// in the sources and the objects only.
#pragma once

namespace sysio {

// dlsym(handle, name) (handle may be RTLD_DEFAULT or a dlopen handle), or
// nullptr when the name is not found or lies in a system library.
void* LookUpSymbol(void* handle, const char* name);

}  // namespace sysio
