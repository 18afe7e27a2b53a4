// Makes the XML type model out of the engine's type tree: a card's root type
// with its first level, and one level of children of any other type. Runs
// under the layer's lock, held by the callers; takes no lock itself.
#pragma once

#include <cstdint>
#include <memory>

namespace xmlcard {

class ObjectReporter;
class QrixXMLType;

class QrixXMLTypesFactory {
 public:
  // Null when the root's role has no model (anything but 2, 3, 5, 7, 13, 14).
  static std::unique_ptr<QrixXMLType> createXMLTypeTree(ObjectReporter* h, uint16_t rootType, uint16_t level,
                                                        QrixXMLType* parent);
  static void buildXMLTypeTree(ObjectReporter& h, QrixXMLType* type);
};

}  // namespace xmlcard
