// One card of a map, as the layer keeps it across the map's instances. This
// part of the layer keeps the card's last trace message, which the engine
// asks for after a failed parse.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace xmlcard {

class CoreEngineXSDHandler;

class QrixCard {
 public:
  QrixCard(uint16_t index, void* mapSet, CoreEngineXSDHandler* bridge)
      : index_(index), mapSet_(mapSet), bridge_(bridge) {}
  uint16_t index() const { return index_; }
  void setMessage(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    message_ = text;
  }
  std::string message() const {
    std::lock_guard<std::mutex> g(mu_);
    return message_;
  }

 private:
  uint16_t index_;
  void* mapSet_;
  CoreEngineXSDHandler* bridge_;
  mutable std::mutex mu_;  // instances of one map may parse this card at once
  std::string message_;
};

}  // namespace xmlcard
