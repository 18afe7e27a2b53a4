// The object classes of qrixpi_objects.h: validity checks and properties.
#include "platform/qrixpi_objects.h"

// Keeps numbered properties on an object, each slot holding a number, a text and a pointer side by
// side, with mu_ guarding the whole map. Setters create a slot on first use and change just their
// own field, while getters look up without creating and give 0, an empty string or null for an
// unset id. The validity check tells a null object (-8) from one that is not live or of another
// kind (-9).
int VpiCheckObjectValid(const CVpiBase* obj, int kind) {
  if (!obj) return -8;
  return obj->IsLive() && obj->Kind() == kind ? 0 : -9;
}

void CVpiObject::OnNotify(int, int, CVpiBase*) {}

void CVpiObject::NewPropertySet(int first, int count, const int*) {
  std::lock_guard<std::mutex> l(mu_);
  // Assigning a fresh Prop also resets slots already in use: first 200 with count 3 clears 200,
  // 201 and 202.
  for (int i = 0; i < count; ++i) props_[first + i] = Prop{};
}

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
