// Platform object classes of the Oracle queue adapter: properties, the
// message collection and the small services (sleep, wildcards, trimming).
#include "vpi_objects.h"

#include "platform/qrixpi_text.h"

#include <chrono>
#include <cstring>
#include <thread>

// Returns -8 for a null pointer and -9 for an object that is no longer live or is of another kind;
// the null test has to come first because the second test calls through the pointer.
int VpiCheckObjectValid(const CVpiBase* obj, int kind) {
  if (!obj) return -8;
  return obj->IsLive() && obj->Kind() == kind ? 0 : -9;
}

void CVpiObject::OnNotify(int, int, CVpiBase*) {}

// Resets the ids first to first + count - 1 to empty values, dropping what they held; ids outside
// that range keep theirs.
void CVpiObject::NewPropertySet(int first, int count, const int*) {
  std::lock_guard<std::mutex> l(mu_);
  for (int i = 0; i < count; ++i) props_[first + i] = Prop{};
}

// Looks up with find rather than operator[], so reading an unset id yields 0 without creating an
// entry.
int CVpiObject::GetInt(int id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = props_.find(id);
  return it == props_.end() ? 0 : static_cast<int>(it->second.number);
}

std::string CVpiObject::GetText(int id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = props_.find(id);
  return it == props_.end() ? std::string() : it->second.text;
}

void* CVpiObject::GetPtr(int id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = props_.find(id);
  return it == props_.end() ? nullptr : it->second.ptr;
}

// Creates the property if it is missing and changes only its number; a text or pointer under the
// same id stays.
void CVpiObject::SetInt(int id, int value) {
  std::lock_guard<std::mutex> l(mu_);
  props_[id].number = value;
}

void CVpiObject::SetText(int id, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  props_[id].text = value;
}

void CVpiObject::SetPtr(int id, void* value) {
  std::lock_guard<std::mutex> l(mu_);
  props_[id].ptr = value;
}

// The id is copied by length, so zero bytes inside it survive.
void CVpiMessageColl::NewMsg(const void* id, int idLength, const char* text, int textLength) {
  std::lock_guard<std::mutex> l(mu_);
  msgs_.emplace_back(std::string(static_cast<const char*>(id), idLength > 0 ? idLength : 0),
                     text && textLength > 0 ? std::string(text, textLength) : std::string());
}

// Returns 1 at the end and leaves both outputs untouched; either output may be null, and the
// position still advances.
int CVpiMessageColl::GetNext(std::string* id, std::string* text) {
  std::lock_guard<std::mutex> l(mu_);
  if (pos_ >= msgs_.size()) return 1;
  if (id) *id = msgs_[pos_].first;
  if (text) *text = msgs_[pos_].second;
  ++pos_;
  return 0;
}

bool CVpiMessageColl::IsEnd() const {
  std::lock_guard<std::mutex> l(mu_);
  return pos_ >= msgs_.size();
}

void CVpiMessageColl::GotoFirst() {
  std::lock_guard<std::mutex> l(mu_);
  pos_ = 0;
}

int CVpiMessageColl::GetCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(msgs_.size());
}

namespace taqvpi {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 0)); }

// Returns the text from the first wildcard to the last, including literals between them: "A*B?C"
// on "AxxByC" has prefix 1 and suffix 1, giving "xxBy".
std::string ExtractWildcard(const char* pattern, size_t plen, const char* text, size_t tlen) {
  if (vpiCompareWildcard(pattern, static_cast<long>(plen), text, static_cast<long>(tlen)) != 0)
    return {};
  size_t first = 0;
  while (first < plen && pattern[first] != '*' && pattern[first] != '?') ++first;
  if (first == plen) return {};
  size_t last = plen;
  while (last > first && pattern[last - 1] != '*' && pattern[last - 1] != '?') --last;
  size_t prefix = first, suffix = plen - last;
  // Keeps the unsigned subtraction below from wrapping.
  if (prefix + suffix > tlen) return {};
  return std::string(text + prefix, tlen - prefix - suffix);
}

}  // namespace taqvpi
