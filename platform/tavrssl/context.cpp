// Contexts of the TLS library: trust, protocol floor, client or server
// certificate, and the verification rule every socket of the context keeps.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <new>

#include "internal.h"
#include "platform/openssl_exit.h"

namespace {

// Set up when the library is loaded: include/platform/openssl_exit.h says why.
[[maybe_unused]] const bool kOpenSslSetUp = qrx::platform::SetUpOpenSslWithoutExitCleanup();

// Builds a context in steps and publishes it through `out` only when they have all succeeded; a
// failure after SSL_CTX_new frees the OpenSSL context, leaves *out null and queues a text for
// SSLLastError. The record keeps `verify` and `serverName` because SSLSocket copies them into its
// sockets, where the identity check uses them.
int MakeContext(TavrSslContext** out, bool server, int32_t verify, int32_t minVersion,
                const char* caFile, const char* caDir, const char* certFile, const char* keyFile,
                const char* serverName) {
  if (out == nullptr) return 1;
  *out = nullptr;
  // 0 checks the certificate chain and the server's identity, 1 the chain only, and 2 neither.
  if (verify < 0 || verify > 2) return tavrssl::Fail(nullptr, 2, "invalid verification setting");
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return tavrssl::Fail(nullptr, 3, "cannot make a TLS context");
  auto fail = [&](int code, const std::string& text) {
    SSL_CTX_free(ctx);
    return tavrssl::Fail(nullptr, code, text);
  };
  // Zero selects TLS 1.2 as the floor; another value is passed to OpenSSL as given.
  if (!SSL_CTX_set_min_proto_version(ctx, minVersion != 0 ? minVersion : TLS1_2_VERSION))
    return fail(4, "unsupported lowest protocol version");
  // Servers that close after their last reply without a close notice are
  // common; the protocols above end their data themselves.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSLSend advance piece by piece, and a write that had to wait may be
  // repeated from another buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Given locations take the place of the system's default trust store; they do not add to it.
  if (caFile != nullptr || caDir != nullptr) {
    if (SSL_CTX_load_verify_locations(ctx, caFile, caDir) != 1)
      return fail(5, std::string("cannot load trusted certificates from ") + (caFile ? caFile : caDir));
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail(5, "cannot load the default trusted certificates");
  }
  if (certFile != nullptr && SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1)
    return fail(6, std::string("cannot load the certificate ") + certFile);
  if (keyFile != nullptr && SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1)
    return fail(6, std::string("cannot load the private key ") + keyFile);
  // The pair can be compared only after both files have been loaded.
  if (certFile != nullptr && keyFile != nullptr && SSL_CTX_check_private_key(ctx) != 1)
    return fail(6, "the private key does not match the certificate");
  // A server context keeps OpenSSL's default and asks clients for no certificate.
  if (!server) SSL_CTX_set_verify(ctx, verify < 2 ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  auto* c = new (std::nothrow) TavrSslContext;
  if (c == nullptr) return fail(12, "out of memory");
  c->ctx = ctx;
  c->verify = verify;
  c->server = server;
  if (serverName != nullptr) c->serverName = serverName;
  *out = c;
  return 0;
}

}  // namespace

extern "C" {

// Loading the error strings lets the queued OpenSSL errors carry readable reasons. Repeated calls
// do no harm.
QRX_EXPORT int SSLInitLib(void) {
  return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 ? 0 : 1;
}

// Releases nothing: contexts and sockets still in use stay valid and need their own SSLDestroy and
// SSLCloseSocket.
QRX_EXPORT int SSLTermLib(void) { return 0; }

QRX_EXPORT int SSLCreate(TavrSslContext** context, int32_t verify, int32_t minVersion,
                         const char* caFile, const char* caDir, const char* certFile,
                         const char* keyFile, const char* serverName) {
  return MakeContext(context, false, verify, minVersion, caFile, caDir, certFile, keyFile, serverName);
}

QRX_EXPORT int SSLCreateEx(TavrSslContext** context, int32_t server, int32_t verify,
                           int32_t minVersion, const char* caFile, const char* caDir,
                           const char* certFile, const char* keyFile, const char* serverName) {
  return MakeContext(context, server != 0, verify, minVersion, caFile, caDir, certFile, keyFile,
                     serverName);
}

// Sockets made from the context may outlive it, since they hold their own reference to the OpenSSL
// context and copies of the settings.
QRX_EXPORT int SSLDestroy(TavrSslContext* context) {
  if (context == nullptr) return 1;
  SSL_CTX_free(context->ctx);
  delete context;
  return 0;
}

QRX_EXPORT int SSLSocket(TavrSslSocket** socket, TavrSslContext* context) {
  if (socket == nullptr || context == nullptr) return 1;
  auto* s = new (std::nothrow) TavrSslSocket;
  if (s == nullptr) return tavrssl::Fail(nullptr, 12, "out of memory");
  // Pairs with the SSL_CTX_free in SSLCloseSocket; without it, destroying the context first would
  // leave the socket with a freed pointer.
  SSL_CTX_up_ref(context->ctx);
  s->ctx = context->ctx;
  s->verify = context->verify;
  s->server = context->server;
  s->serverName = context->serverName;
  *socket = s;
  return 0;
}

}  // extern "C"
