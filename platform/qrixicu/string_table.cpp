// Reads a compiled resource bundle through ICU and keeps its string items as
// UTF-8. Only top-level string items are texts; anything else in the bundle
// is not a key of ours and is skipped.
#include "platform/qrixicu/string_table.h"

#include <sys/stat.h>
#include <unicode/ures.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "platform/qrixicu.h"

namespace qrx::icu {

namespace {

struct BundleCloser {
  void operator()(UResourceBundle* b) const { ures_close(b); }
};
using BundlePtr = std::unique_ptr<UResourceBundle, BundleCloser>;

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// UTF-16 from ICU to UTF-8; false when the text is not valid Unicode.
bool ToUtf8(const UChar* text, int32_t length, std::string* out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8(nullptr, 0, &needed, text, length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out->assign(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out->data(), needed, &needed, text, length, &status);
  // The exact-size buffer leaves no room for a NUL: ICU reports that as a
  // warning, which is what we expect here.
  return U_SUCCESS(status);
}

// "de_AT" -> {"de", "de_AT"}: the locale's own files, most general first.
std::vector<std::string> LocaleChain(std::string_view locale) {
  std::vector<std::string> chain;
  std::size_t pos = 0;
  while ((pos = locale.find('_', pos)) != std::string_view::npos) {
    if (pos > 0) chain.emplace_back(locale.substr(0, pos));
    ++pos;
  }
  if (!locale.empty()) chain.emplace_back(locale);
  return chain;
}

}  // namespace

int StringTable::LoadOne(const std::string& dir, const std::string& name,
                         bool required) {
  const std::string file = dir + name + ".res";
  if (!FileExists(file)) return required ? QRX_ICU_ERR_NO_BUNDLE : QRX_ICU_OK;
  UErrorCode status = U_ZERO_ERROR;
  // Direct open: this file alone, no locale fallback and no ICU system data.
  BundlePtr bundle(ures_openDirect(dir.c_str(), name.c_str(), &status));
  if (U_FAILURE(status) || !bundle) return QRX_ICU_ERR_BAD_DATA;

  ures_resetIterator(bundle.get());
  while (ures_hasNext(bundle.get())) {
    status = U_ZERO_ERROR;
    BundlePtr item(ures_getNextResource(bundle.get(), nullptr, &status));
    if (U_FAILURE(status) || !item) return QRX_ICU_ERR_BAD_DATA;
    if (ures_getType(item.get()) != URES_STRING) continue;
    const char* key = ures_getKey(item.get());
    int32_t length = 0;
    const UChar* text = ures_getString(item.get(), &length, &status);
    if (key == nullptr || U_FAILURE(status)) return QRX_ICU_ERR_BAD_DATA;
    std::string utf8;
    if (!ToUtf8(text, length, &utf8)) return QRX_ICU_ERR_BAD_DATA;
    texts_.insert_or_assign(std::string(key), std::move(utf8));
  }
  return QRX_ICU_OK;
}

int StringTable::Load(const std::string& dir, std::string_view locale) {
  texts_.clear();
  int rc = LoadOne(dir, "root", true);
  if (rc != QRX_ICU_OK) return rc;
  for (const auto& name : LocaleChain(locale)) {
    if (name == "root") continue;
    rc = LoadOne(dir, name, false);
    if (rc != QRX_ICU_OK) return rc;
  }
  return QRX_ICU_OK;
}

const std::string* StringTable::Find(std::string_view key) const {
  const auto it = texts_.find(key);
  return it == texts_.end() ? nullptr : &it->second;
}

}  // namespace qrx::icu
