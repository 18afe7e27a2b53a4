// The card's type tree: made once per card, under the layer's lock, by the
// instance that asks first. See card.h.
#include "card.h"

#include "layer_lock.h"
#include "types/type_factory.h"

namespace xmlcard {

QrixCard::~QrixCard() = default;

QrixXMLType* QrixCard::GetObjectModel(ObjectReporter& h, uint16_t rootType, uint16_t cardIndex) {
  if (modelTried_.load(std::memory_order_acquire)) return modelRoot_.load(std::memory_order_acquire);
  lockLayer();
  if (!modelTried_.load(std::memory_order_relaxed)) {
    try {
      model_ = QrixXMLTypesFactory::createXMLTypeTree(&h, rootType, cardIndex, nullptr);
    } catch (...) {
      model_.reset();
    }
    modelRoot_.store(model_.get(), std::memory_order_release);
    modelTried_.store(true, std::memory_order_release);
  }
  unlockLayer();
  return modelRoot_.load(std::memory_order_acquire);
}

}  // namespace xmlcard
