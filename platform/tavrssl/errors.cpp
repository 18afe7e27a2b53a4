// Error reporting of the TLS library: one queue of texts per thread, fed by
// our own failures and by OpenSSL's error queue, drained by SSLLastError.
#include <openssl/err.h>
#include <string.h>

#include <deque>

#include "internal.h"

namespace tavrssl {
namespace {

thread_local std::deque<std::string> tQueue;
constexpr size_t kMaxQueued = 64;  // a runaway producer never grows it without end

}  // namespace

void QueueError(const std::string& text) {
  if (tQueue.size() >= kMaxQueued) tQueue.pop_front();
  tQueue.push_back(text);
}

void QueueLibraryErrors() {
  while (const unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    QueueError(text);
  }
}

int Fail(TavrSslSocket* s, int code, const std::string& text) {
  QueueLibraryErrors();
  QueueError(text);
  if (s != nullptr) {
    s->lastCode = code;
    s->lastText = text;
  }
  return code;
}

void CopyOut(const std::string& text, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  const size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace tavrssl

extern "C" {

QRX_EXPORT int SSLLastError(int* code, char* text, int size) {
  tavrssl::QueueLibraryErrors();
  if (tavrssl::tQueue.empty()) {
    if (code) *code = 0;
    tavrssl::CopyOut("", text, size);
    return 1;
  }
  tavrssl::CopyOut(tavrssl::tQueue.front(), text, size);
  tavrssl::tQueue.pop_front();
  if (code) *code = static_cast<int>(tavrssl::tQueue.size());
  return 0;
}

QRX_EXPORT int SSLLastSocketError(TavrSslSocket* s, int* code, char* text, int size) {
  if (s == nullptr || s->lastText.empty()) {
    if (code) *code = 0;
    tavrssl::CopyOut("", text, size);
    return 1;
  }
  if (code) *code = s->lastCode;
  tavrssl::CopyOut(s->lastText, text, size);
  return 0;
}

}  // extern "C"
