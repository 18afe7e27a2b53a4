// See engine_driver.h.
#include "tests/support/queue/engine_driver.h"

#include <dlfcn.h>

#include <cstring>

#include "tests/support/testenv.h"

namespace kxstest {

Library::Library(const std::string& name) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
  // keeps the library's symbols from resolving those of libraries loaded later. On failure handle_
  // stays null and ok() is false.
  handle_ = dlopen((qrx::test::LibDir() + "/lib" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) return;
  ops_ = static_cast<const KxsAdapterTable*>(dlsym(handle_, "t4kxs_adapter"));
  conn_ = static_cast<const KxsConnectionTable*>(dlsym(handle_, "t4kxs_connection"));
  const AdapterConfig* c = config("t4kxsc_config");
  if (c) c->InitializeLibrary();
}

Library::~Library() {
  if (handle_ == nullptr) return;
  // The same lookup as in the constructor, so DestroyLibrary runs just where InitializeLibrary
  // did, and before dlclose can unmap its code. Map and Connection keep a reference to the Library
  // and call into it when destroyed, so it must outlive them.
  if (const AdapterConfig* c = config("t4kxsc_config")) c->DestroyLibrary();
  dlclose(handle_);
}

const AdapterConfig* Library::config(const char* symbol) const {
  return static_cast<const AdapterConfig*>(dlsym(handle_, symbol));
}

void* Library::symbol(const char* name) const { return dlsym(handle_, name); }

Map::Map(const Library& lib, const std::string& path, int cards) : lib_(lib) {
  // One zeroed record of 8072 bytes per card, with the card's number, counted from 1, in its first
  // two bytes: the card at index 2 has number 3 at offset 16144.
  std::vector<char> records(size_t(cards) * 8072, 0);
  for (int i = 0; i < cards; ++i) {
    uint16_t number = uint16_t(i + 1);
    std::memcpy(&records[size_t(i) * 8072], &number, 2);
  }
  vpiMapCreateAllObjects(&map_, path.c_str(), nullptr, records.data(), cards, nullptr, nullptr);
  vpiPropertySetInteger(map_, 165, 0, 1);  // the adapters' own trace options apply
  cards_.resize(size_t(cards));
  for (int i = 0; i < cards; ++i) vpiMapGetCardObject(map_, i, &cards_[size_t(i)].card);
}

Map::~Map() {
  const AdapterConfig* c = lib_.config("t4kxs_config");
  // A card that was never opened has no adapter object. The others go before the map object does.
  for (Card& card : cards_)
    if (card.adapter) c->DestroyAdapterInstance(card.adapter);
  vpiObjectDestroy(map_);
}

int Map::Open(int index, const std::string& command, int role, int onSuccess, int rule) {
  Card& c = cards_[size_t(index)];
  const AdapterConfig* cfg = lib_.config("t4kxs_config");
  // The adapter object is made at the first Open and kept, so opening the card again changes the
  // settings of the same object. A creation error is returned before any property is set.
  if (c.adapter == nullptr) {
    int rc = cfg->CreateAdapterInstance(reinterpret_cast<void**>(&c.adapter), c.card);
    if (rc != 0) return rc;
  }
  vpiPropertySetText(c.adapter, 318, 0, command.c_str(), 0);
  vpiPropertySetInteger(c.adapter, 305, 0, role);
  vpiPropertySetInteger(c.adapter, 306, 0, onSuccess);
  vpiPropertySetInteger(c.adapter, 307, 0, rule);
  return lib_.ops()->ValidateProperties(c.adapter);
}

void Map::SetInput(int i, const std::string& data) {
  VPIOBJ s = nullptr;
  vpiPropertyGetObject(cards_[size_t(i)].adapter, 319, 0, &s);
  // Emptied first, so that a shorter input leaves no tail of the one before. The stream belongs to
  // the adapter object, so Open must come first.
  vpiStreamSetSize(s, 0);
  vpiStreamWrite(s, data.data(), uint32_t(data.size()));
}

std::string Map::Output(int i) {
  VPIOBJ s = nullptr;
  vpiPropertyGetObject(cards_[size_t(i)].adapter, 320, 0, &s);
  uint32_t size = 0;
  vpiStreamGetSize(s, &size);
  std::string out(size, '\0');
  uint32_t got = 0;
  // Reads from the start, wherever the stream's position was left, and keeps only the bytes
  // actually got. The stream is then emptied, so the next call returns new output only.
  vpiStreamSeek(s, 0, 0);
  vpiStreamRead(s, out.data(), size, &got);
  out.resize(got);
  vpiStreamSetSize(s, 0);
  return out;
}

int Map::Int(int i, int id) {
  // This value comes back when the call stores nothing, so a test can tell that from a property
  // that is 0.
  int v = -12345;
  vpiPropertyGetInteger(cards_[size_t(i)].adapter, id, 0, &v);
  return v;
}

std::string Map::Text(int i, int id) {
  const char* t = nullptr;
  int n = 0;
  // Tried as text, then as binary; "<unset>" means that both calls failed. The length comes from
  // n, so NULs inside the value are kept.
  if (vpiPropertyGetText(cards_[size_t(i)].adapter, id, 0, &t, &n) == 0) return std::string(t, size_t(n));
  const void* b = nullptr;
  if (vpiPropertyGetBinary(cards_[size_t(i)].adapter, id, 0, &b, &n) == 0)
    return std::string(static_cast<const char*>(b), size_t(n));
  return "<unset>";
}

Connection::Connection(const Library& lib) : lib_(lib) {
  // Connections are made and destroyed through t4kxsc_config, while Map takes its adapter objects
  // from t4kxs_config.
  lib_.config("t4kxsc_config")->CreateConnectionInstance(reinterpret_cast<void**>(&conn_));
}

Connection::~Connection() { lib_.config("t4kxsc_config")->DestroyConnectionInstance(conn_); }

}  // namespace kxstest
