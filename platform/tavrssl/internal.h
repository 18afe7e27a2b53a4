// Shared records of the TLS library: a context wraps an OpenSSL context with
// the identity settings; a socket holds one session, its descriptor, its time
// limit and its last failure.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "platform/tavrssl.h"

struct TavrSslContext {
  SSL_CTX* ctx = nullptr;
  int verify = 0;
  bool server = false;
  std::string serverName;
};

struct TavrSslSocket {
  SSL_CTX* ctx = nullptr;  // a reference of its own
  int verify = 0;
  bool server = false;
  std::string serverName;
  SSL* ssl = nullptr;
  int fd = -1;
  long timeout = 0;        // seconds, 0 = no limit
  bool established = false;
  int lastCode = 0;
  std::string lastText;
};

namespace tavrssl {

// Queues a text of ours for SSLLastError in the calling thread.
void QueueError(const std::string& text);
// Moves OpenSSL's queued errors of this thread into the queue.
void QueueLibraryErrors();
// Records a socket failure (and queues it); returns `code`.
int Fail(TavrSslSocket* s, int code, const std::string& text);
// Cuts a text into a caller's buffer.
void CopyOut(const std::string& text, char* out, int size);

}  // namespace tavrssl
