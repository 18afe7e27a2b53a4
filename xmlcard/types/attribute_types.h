// Attribute classes of the XML type model: the attribute list of a start tag
// (it reports every attribute as a single item of its type, passes over
// namespace declarations and schema-instance hints, and uses the attribute
// wildcard when no declared attribute matches); attribute types; namespace
// attribute types; and attributes matched silently, without a report.
#pragma once

#include "types/xml_type.h"

namespace xmlcard {

class QrixXMLAttributeList : public QrixXMLType {
 public:
  QrixXMLAttributeList(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex)
      : QrixXMLType(h, owner, typeIndex) {}
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  void buildDataObjects(tagXMLSet& e, bool handedUp) override;

  static bool isAttributeDefaultXmlns(const xercesc::XMLAttr& a);
  bool isAttributeAnXsdlHint(ObjectReporter& h, const xercesc::XMLAttr& a);
  bool isAttributeAnXsiType(ObjectReporter& h, const xercesc::XMLAttr& a);

  std::unique_ptr<QrixXMLType> namespaceType;

 protected:
  std::vector<std::unique_ptr<QrixXMLType>*> slots() override { return {&namespaceType}; }

 public:
  ~QrixXMLAttributeList() override { dismantle(); }
  QrixXMLAttributeList(const QrixXMLAttributeList&) = delete;
  QrixXMLAttributeList& operator=(const QrixXMLAttributeList&) = delete;

 private:
  void processSchemaAttributes(tagXMLSet& e);
  void processDTDAttributes(tagXMLSet& e);
  QrixXMLType* lookUp(ObjectReporter& h, const xercesc::XMLAttr& a);
  QrixXMLType* findByName(ObjectReporter& h, const XMLCh* name);
  void reportNamed(ObjectReporter& h, QrixXMLType* t, const xercesc::XMLAttr& a, const AttributeOffsets& o);
  void reportWildcard(ObjectReporter& h, tagXMLSet& e, QrixXMLType* w, const xercesc::XMLAttr& a,
                      const AttributeOffsets& o);
};

class QrixXMLAttributeType : public QrixXMLType {
 public:
  QrixXMLAttributeType(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex);
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  void buildDataObjects(tagXMLSet& e, bool) override { buildModel(*e.handler); }
};

class QrixNamespaceAttributeType : public QrixXMLType {
 public:
  QrixNamespaceAttributeType(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex)
      : QrixXMLType(h, owner, typeIndex) {}
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  void buildDataObjects(tagXMLSet& e, bool) override { buildModel(*e.handler); }
};

class QrixXMLAttributeName : public QrixXMLType {
 public:
  QrixXMLAttributeName(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex);
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  void buildDataObjects(tagXMLSet& e, bool) override { buildModel(*e.handler); }
};

}  // namespace xmlcard
