// One card of a map, as the layer keeps it across the map's instances: the
// card's XML type tree (built once, shared by the instances) and its last
// trace message, which the engine asks for after a failed parse.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "types/xml_type.h"

namespace xmlcard {

class CoreEngineXSDHandler;
class ObjectReporter;

class QrixCard {
 public:
  QrixCard(uint16_t index, void* mapSet, CoreEngineXSDHandler* bridge)
      : index_(index), mapSet_(mapSet), bridge_(bridge) {}
  ~QrixCard();
  uint16_t index() const { return index_; }
  // The card's type tree, built on the first call (under the layer's lock)
  // through the instance that asks first; null when the root type's role
  // has no model.
  QrixXMLType* GetObjectModel(ObjectReporter& h, uint16_t rootType, uint16_t cardIndex);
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
  std::unique_ptr<QrixXMLType> model_;
  std::atomic<QrixXMLType*> modelRoot_{nullptr};
  std::atomic<bool> modelTried_{false};
};

}  // namespace xmlcard
