// A small stand-in for the mapping engine's side of the adapter contract:
// loads one build of the adapter, makes a map with cards, and calls the
// life-cycle slots and operations the way the engine does.
#pragma once

#include <string>
#include <vector>

#include "adapter_config.h"
#include "optables.h"
#include "platform/qrixpi.h"
#include "platform/qrixpi_adapter.h"

namespace kxstest {

class Library {
 public:
  explicit Library(const std::string& name);  // "t4kxsc" or "t4kxs"
  ~Library();
  bool ok() const { return handle_ != nullptr; }
  const AdapterConfig* config(const char* symbol) const;
  const KxsAdapterTable* ops() const { return ops_; }
  const KxsConnectionTable* conn() const { return conn_; }
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  const KxsAdapterTable* ops_ = nullptr;
  const KxsConnectionTable* conn_ = nullptr;
};

// One card of a map: its adapter object and the settings the engine gives it.
struct Card {
  VPIOBJ card = nullptr;
  VPIOBJ adapter = nullptr;
};

class Map {
 public:
  Map(const Library& lib, const std::string& path, int cards);
  ~Map();
  // Makes the card's adapter object and validates its command line.
  int Open(int index, const std::string& command, int role, int onSuccess, int rule);
  Card& card(int i) { return cards_[size_t(i)]; }
  VPIOBJ map() const { return map_; }
  // Card data in and out.
  void SetInput(int i, const std::string& data);
  std::string Output(int i);
  int Int(int i, int id);
  std::string Text(int i, int id);

 private:
  const Library& lib_;
  VPIOBJ map_ = nullptr;
  std::vector<Card> cards_;
};

// A connection object with its life cycle.
class Connection {
 public:
  explicit Connection(const Library& lib);
  ~Connection();
  VPIOBJ obj() const { return conn_; }

 private:
  const Library& lib_;
  VPIOBJ conn_ = nullptr;
};

}  // namespace kxstest
