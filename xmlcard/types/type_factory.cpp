// Type factory: see type_factory.h.
#include "types/type_factory.h"

#include "bridge.h"
#include "doc_handler.h"
#include "engine_records.h"
#include "types/attribute_types.h"
#include "types/document_types.h"
#include "types/element_types.h"
#include "types/object_reporter.h"

namespace xmlcard {

// Picks the model class by the engine's role for the root type and hangs the first level of
// children under it. A null reporter, or a role outside the switch, gives null. Level, role and
// parent are set before buildXMLTypeTree runs, because it gives children their type's level plus
// one: a root at level 1 gets children at level 2. Deeper levels take further calls of
// buildXMLTypeTree, one type at a time.
std::unique_ptr<QrixXMLType> QrixXMLTypesFactory::createXMLTypeTree(ObjectReporter* h, uint16_t rootType,
                                                                    uint16_t level, QrixXMLType* parent) {
  if (!h) return nullptr;
  CoreEngineXSDHandler& b = h->bridge();
  const uint16_t role = b.GetTypeDocType(h->dataHandle(), rootType);
  std::unique_ptr<QrixXMLType> root;
  switch (role) {
    case XML_DOCUMENT:
      root = std::make_unique<QrixXMLDoc>(*h, nullptr, rootType);
      h->doc().setImporterType(b.GetTypeImporterType(h->dataHandle(), rootType));
      break;
    case XML_ELEMENT:
    case XML_PCDATA:
    case XML_SIMPLECONTENT: root = std::make_unique<QrixXMLElement>(*h, nullptr, rootType); break;
    case XML_BODY: root = std::make_unique<QrixXMLGlobal>(*h, nullptr, rootType); break;
    case XML_XMLDECL: root = std::make_unique<QrixXMLDecl>(*h, nullptr, rootType); break;
    default: return nullptr;
  }
  root->level = level;
  root->role = role;
  root->parent = parent;
  buildXMLTypeTree(*h, root.get());
  return root;
}

void QrixXMLTypesFactory::buildXMLTypeTree(ObjectReporter& h, QrixXMLType* type) {
  if (!type) return;
  CoreEngineXSDHandler& b = h.bridge();
  void* dh = h.dataHandle();
  const uint16_t t = type->typeIndex;
  auto adopt = [&](QrixXMLType* child, bool component) {
    if (!child) return;
    child->parent = type;
    child->level = uint16_t(type->level + 1);
    // The call gets only the handle and no component index, so it has to come while the engine
    // still stands on this child, before the loop asks for the next.
    if (component) child->recoverable = b.componentRecoverable(dh);
  };
  if (b.DoesTypeHaveComponents(dh, t) == 1) {
    for (uint16_t c = b.GetFirstTypeComponent(dh, t); c != 0; c = b.GetNextTypeComponent(dh, t))
      adopt(type->createQrixXMLType(h, c), true);
  } else if (b.IsTypePartitioned(dh, t)) {
    for (uint16_t p = b.GetFirstTypePartition(dh, t); p != 0; p = b.GetNextTypePartition(dh, t))
      adopt(type->createQrixXMLType(h, p), false);
  }
  // Comes last because built() pairs with this store: a reader without the lock that sees true
  // also sees the finished child lists.
  type->markBuilt();
}

}  // namespace xmlcard
