// The one way our OpenSSL users (the TLS and encoding libraries) set OpenSSL
// up: without its own clean-up at process exit.
//
// That clean-up runs among the exit handlers and drops the key through which
// each thread frees its OpenSSL state (error queue and the like) when it ends.
// A thread of the host still ending while the process exits then loses its
// state. Left set up, OpenSSL stays reachable until the process is gone, and
// every thread frees its own state whenever it ends. Whoever first sets
// OpenSSL up decides, so each of our libraries does it when it is loaded,
// before it makes any other OpenSSL call.
#pragma once

#include <openssl/crypto.h>

namespace qrx::platform {

// True when OpenSSL is set up; call it from a library's load-time initializer.
inline bool SetUpOpenSslWithoutExitCleanup() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace qrx::platform
