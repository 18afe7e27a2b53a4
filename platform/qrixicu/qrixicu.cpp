// The exported bundle calls. A handle is a heap-owned StringTable; the calls
// check every pointer and size the runtime hands in, and never let a C++
// exception cross into C callers.
#include "platform/qrixicu.h"

#include <memory>
#include <new>

#include "platform/qrixicu/bundle_dir.h"
#include "platform/qrixicu/string_table.h"
#include "platform/qrixicu/utf8_cut.h"

namespace {

using qrx::icu::StringTable;

void SetStatus(int* status, int value) {
  if (status != nullptr) *status = value;
}

// Empties the caller's buffer on a failed look-up, when it is usable.
void ClearBuffer(char* buf, int* size) {
  if (buf != nullptr && size != nullptr && *size >= 1) buf[0] = '\0';
  if (size != nullptr) *size = 0;
}

// The bundle name must already have passed IsPlainName, as it becomes part of the path. If Load
// fails, even in a locale file after the root was read, the partly filled table is freed and null
// comes back with the code in rc.
std::unique_ptr<StringTable> OpenTable(const char* bundle, const char* locale,
                                       int* rc) {
  auto dir = qrx::icu::BundleDir(bundle);
  if (!dir) {
    *rc = QRX_ICU_ERR_NO_BUNDLE;
    return nullptr;
  }
  auto table = std::make_unique<StringTable>();
  *rc = table->Load(*dir, locale);
  if (*rc != QRX_ICU_OK) return nullptr;
  return table;
}

}  // namespace

extern "C" {

QRX_EXPORT void* qrixICU_openResource(const char* bundle, const char* dataName,
                                      const char* locale, int* status) {
  if (status == nullptr) return nullptr;
  if (bundle == nullptr || dataName == nullptr ||
      !qrx::icu::IsPlainName(bundle) || !qrx::icu::IsPlainName(dataName) ||
      (locale != nullptr && !qrx::icu::IsPlainLocale(locale))) {
    *status = QRX_ICU_ERR_ARGUMENT;
    return nullptr;
  }
  try {
    int rc = QRX_ICU_OK;
    auto table = OpenTable(bundle, locale != nullptr ? locale : "", &rc);
    *status = rc;
    // Ownership passes to the caller here, until qrixICU_closeResource. After a failed load the
    // pointer is empty, so this returns null.
    return table.release();
  } catch (const std::bad_alloc&) {
    *status = QRX_ICU_ERR_MEMORY;
    return nullptr;
  }
}

// *size goes in as the capacity with the NUL and comes back as the bytes written without it:
// "hello" in a 100-byte buffer gives 5.
QRX_EXPORT void qrixICU_getCharString(void* handle, const char* key, char* buf,
                                      int* size, int* status) {
  if (handle == nullptr || key == nullptr || buf == nullptr ||
      size == nullptr || *size < 1) {
    ClearBuffer(buf, size);
    SetStatus(status, QRX_ICU_ERR_ARGUMENT);
    return;
  }
  const auto* table = static_cast<const StringTable*>(handle);
  const std::string* text = table->Find(key);
  // Null means no such key; an empty text is found and ends with size 0 and QRX_ICU_OK.
  if (text == nullptr) {
    ClearBuffer(buf, size);
    SetStatus(status, QRX_ICU_ERR_MISSING_KEY);
    return;
  }
  bool cut = false;
  *size = static_cast<int>(qrx::icu::CopyUtf8Bounded(
      *text, buf, static_cast<std::size_t>(*size), &cut));
  SetStatus(status, cut ? QRX_ICU_TEXT_CUT : QRX_ICU_OK);
}

QRX_EXPORT void qrixICU_closeResource(void* handle, int* status) {
  if (handle == nullptr) {
    SetStatus(status, QRX_ICU_ERR_ARGUMENT);
    return;
  }
  // The cast is needed so that the StringTable destructor runs. No other thread may still be
  // reading this handle.
  delete static_cast<StringTable*>(handle);
  SetStatus(status, QRX_ICU_OK);
}

}  // extern "C"
