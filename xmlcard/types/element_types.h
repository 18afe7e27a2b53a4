// The element-side classes of the XML type model: elements (also text and
// simple content), type definitions and content groups.
#pragma once

#include "types/xml_type.h"

namespace xmlcard {

class QrixXMLElement : public QrixXMLType {
 public:
  QrixXMLElement(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex);
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  QrixXMLType* findType(ObjectReporter& h, const char* name, const char* uri, uint32_t nameHash) override;
  void buildDataObjects(tagXMLSet& e, bool handedUp) override;

  std::unique_ptr<QrixXMLType> typeDef, attributeList, simpleContent, content;

 protected:
  std::vector<std::unique_ptr<QrixXMLType>*> slots() override { return {&typeDef, &attributeList, &simpleContent, &content}; }

 public:
  ~QrixXMLElement() override { dismantle(); }
  QrixXMLElement(const QrixXMLElement&) = delete;
  QrixXMLElement& operator=(const QrixXMLElement&) = delete;
};

class QrixXMLTypeDef : public QrixXMLType {
 public:
  QrixXMLTypeDef(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex) : QrixXMLType(h, owner, typeIndex) {}
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  void buildDataObjects(tagXMLSet& e, bool handedUp) override;

  std::unique_ptr<QrixXMLType> attributeList, content, otherElement;

 protected:
  std::vector<std::unique_ptr<QrixXMLType>*> slots() override { return {&attributeList, &content, &otherElement}; }

 public:
  ~QrixXMLTypeDef() override { dismantle(); }
  QrixXMLTypeDef(const QrixXMLTypeDef&) = delete;
  QrixXMLTypeDef& operator=(const QrixXMLTypeDef&) = delete;
};

class QrixXMLContent : public QrixXMLType {
 public:
  QrixXMLContent(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex) : QrixXMLType(h, owner, typeIndex) {}
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  QrixXMLType* findType(ObjectReporter& h, const char* name, const char* uri, uint32_t nameHash) override;
  void buildDataObjects(tagXMLSet& e, bool handedUp) override;

  std::unique_ptr<QrixXMLType> content, attributeList;

 protected:
  std::vector<std::unique_ptr<QrixXMLType>*> slots() override { return {&content, &attributeList}; }

 public:
  ~QrixXMLContent() override { dismantle(); }
  QrixXMLContent(const QrixXMLContent&) = delete;
  QrixXMLContent& operator=(const QrixXMLContent&) = delete;
};

// The attribute-list report of an element, type definition or content type.
void reportAttributeList(ObjectReporter& h, QrixXMLType* list, tagXMLSet& e);
// The schema-instance type attribute among the event's attributes: its value
// (whole, or the part after the first ':'); empty when there is none.
bool findXsiType(ObjectReporter& h, tagXMLSet& e, bool afterColon, bool firstOnly, std::string& typeName);

}  // namespace xmlcard
