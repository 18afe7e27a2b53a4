// A host that loads one of our OpenSSL users by path and ends while one of its
// threads, having used OpenSSL, still ends during the exit handlers. Prints
// "live" when OpenSSL still served that late, "stopped" when it had been torn
// down by then. Usage: openssl_exit_probe <library path> ssl|enc
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/enclib.h"
#include "platform/tavrssl.h"

namespace {

sem_t gUsed, gEnd;
pthread_t gThread;
void* gLib = nullptr;
bool gSsl = true;

// One OpenSSL call through the library: a context with the default trust
// (the TLS library) or an MD5 digest (the encoding library). True on success.
bool UseOpenSsl() {
  if (gSsl) {
    auto create = reinterpret_cast<decltype(&SSLCreate)>(dlsym(gLib, "SSLCreate"));
    auto destroy = reinterpret_cast<decltype(&SSLDestroy)>(dlsym(gLib, "SSLDestroy"));
    auto lastError = reinterpret_cast<decltype(&SSLLastError)>(dlsym(gLib, "SSLLastError"));
    TavrSslContext* ctx = nullptr;
    const bool ok = create(&ctx, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
    if (ctx != nullptr) destroy(ctx);
    int left = 0;
    char text[256];
    while (lastError(&left, text, sizeof text) == 0) {}  // reads OpenSSL's queue of this thread
    return ok;
  }
  auto md5 = reinterpret_cast<decltype(&MD5String)>(dlsym(gLib, "MD5String"));
  unsigned char digest[16] = {};
  md5("abc", digest);
  static const unsigned char kAbc[4] = {0x90, 0x01, 0x50, 0x98};  // MD5("abc") begins so
  return memcmp(digest, kAbc, sizeof kAbc) == 0;
}

void* Worker(void*) {
  UseOpenSsl();
  sem_post(&gUsed);
  sem_wait(&gEnd);
  return nullptr;
}

// Runs after every exit handler registered later, OpenSSL's own among them.
void LastHandler() {
  sem_post(&gEnd);
  pthread_join(gThread, nullptr);
  printf("%s\n", UseOpenSsl() ? "live" : "stopped");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  gSsl = strcmp(argv[2], "ssl") == 0;
  sem_init(&gUsed, 0, 0);
  sem_init(&gEnd, 0, 0);
  atexit(LastHandler);
  gLib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (gLib == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  if (gSsl) {
    auto init = reinterpret_cast<decltype(&SSLInitLib)>(dlsym(gLib, "SSLInitLib"));
    if (init() != 0) return 4;
  }
  if (pthread_create(&gThread, nullptr, Worker, nullptr) != 0) return 5;
  sem_wait(&gUsed);
  return 0;
}
