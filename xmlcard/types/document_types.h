// The document-side classes of the XML type model: the document, the body,
// the XML declaration, the prolog, and types that are reported whole or not
// mirrored (DOCTYPE, engine types without an XML role).
#pragma once

#include "types/xml_type.h"

namespace xmlcard {

// The top of the mirrored tree. It receives events only while it is the top of the reporter's
// stack, before a body or root element is pushed.
class QrixXMLDoc : public QrixXMLType {
 public:
  QrixXMLDoc(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex) : QrixXMLType(h, owner, typeIndex) {}
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  void buildDataObjects(tagXMLSet& e, bool handedUp) override;

  // A slot is null when the engine has no type of that role; buildDataObjects picks its path by
  // which of them are set.
  std::unique_ptr<QrixXMLType> xmlDecl, body, docType, prolog;

 protected:
  // Hands out the addresses of the slots, so that the base class can reach children it has no
  // names for.
  std::vector<std::unique_ptr<QrixXMLType>*> slots() override { return {&xmlDecl, &body, &docType, &prolog}; }

 public:
  // Called here and not left to the base destructor: by then the slot members are destroyed and
  // slots() no longer resolves to this override.
  ~QrixXMLDoc() override { dismantle(); }
  QrixXMLDoc(const QrixXMLDoc&) = delete;
  QrixXMLDoc& operator=(const QrixXMLDoc&) = delete;
};

// The body: keeps no slots, only element children, and passes a start tag to the one that matches.
class QrixXMLGlobal : public QrixXMLType {
 public:
  QrixXMLGlobal(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex) : QrixXMLType(h, owner, typeIndex) {}
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  void buildDataObjects(tagXMLSet& e, bool handedUp) override;
};

// Serves below the document as well as below a prolog; the event's kind tells it which.
class QrixXMLDecl : public QrixXMLType {
 public:
  QrixXMLDecl(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex) : QrixXMLType(h, owner, typeIndex) {}
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  void buildDataObjects(tagXMLSet& e, bool handedUp) override;

  std::unique_ptr<QrixXMLType> attributeList;

 protected:
  std::vector<std::unique_ptr<QrixXMLType>*> slots() override { return {&attributeList}; }

 public:
  ~QrixXMLDecl() override { dismantle(); }
  QrixXMLDecl(const QrixXMLDecl&) = delete;
  QrixXMLDecl& operator=(const QrixXMLDecl&) = delete;
};

class QrixXMLProlog : public QrixXMLType {
 public:
  QrixXMLProlog(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex) : QrixXMLType(h, owner, typeIndex) {}
  QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex) override;
  void buildDataObjects(tagXMLSet& e, bool handedUp) override;

  std::unique_ptr<QrixXMLType> docType, xmlDecl;

 protected:
  std::vector<std::unique_ptr<QrixXMLType>*> slots() override { return {&docType, &xmlDecl}; }

 public:
  ~QrixXMLProlog() override { dismantle(); }
  QrixXMLProlog(const QrixXMLProlog&) = delete;
  QrixXMLProlog& operator=(const QrixXMLProlog&) = delete;
};

// A type whose owner reports it from outside. Both overrides are empty, so an event or text handed
// to it stops here without touching the stack.
class QrixNonXMLType : public QrixXMLType {
 public:
  QrixNonXMLType(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex) : QrixXMLType(h, owner, typeIndex) {}
  void buildDataObjects(tagXMLSet&, bool) override {}
  void processMixedContent(tagXMLSet&, uint16_t) override {}
};

}  // namespace xmlcard
