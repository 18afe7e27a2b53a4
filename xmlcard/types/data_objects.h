// The small records that travel between the document handler and the XML
// type model while an input card is parsed: the event record of one parse
// event, the per-type data object of the current item, one pending text run,
// and the parts records of attributes, namespace declarations and DOCTYPE
// declarations. Offsets are bytes into the engine's card data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/util/RefVectorOf.hpp>

#include "doc_handler.h"

namespace xmlcard {

class ObjectReporter;
class QrixXMLAttribute;

// A pseudo-attribute of the XML declaration, with its value's extent.
struct DeclAttribute {
  std::u16string name, value;
  uint32_t valueOfs = 0, valueEndOfs = 0;
};

// The event record: refilled by the handler before every call into the
// type model. The model rewrites `kind` while it works (4 and 10 of its own).
struct tagXMLSet {
  enum Kind : uint32_t { kStartTag = 3, kDeclFromDoc = 4, kDeclFromProlog = 10, kXmlDecl = 14, kDocType = 15 };
  ObjectReporter* handler = nullptr;
  const xercesc::XMLElementDecl* object = nullptr;
  std::unique_ptr<std::string> uri;   // namespace name (UTF-8), null: none
  std::unique_ptr<std::string> name;  // qualified name as written (UTF-8)
  const xercesc::RefVectorOf<xercesc::XMLAttr>* attributes = nullptr;
  std::vector<QrixXMLAttribute*>* attributeRecords = nullptr;  // never filled
  uint32_t attributeCount = 0;
  int64_t docTypeEnd = 0;
  uint32_t kind = 0;
  uint32_t docTypeStart = 0;
  uint32_t nameHash = 0;
  // Beside the fixed fields: the scanner's offsets of `attributes` (by
  // index) and the declaration's pseudo-attributes.
  const std::vector<AttributeOffsets>* attributeOffsets = nullptr;
  const std::vector<DeclAttribute>* declAttributes = nullptr;
  // The name and namespace the hash was computed from (a schema-instance
  // type attribute may replace `name` while the model works); they point
  // into the reporter's name keys, which outlive the document's events.
  const std::string* keyName = &kNoText;
  const std::string* keyUri = &kNoText;
  static inline const std::string kNoText;

  const char* nameText() const { return name ? name->c_str() : nullptr; }
  const char* uriText() const { return uri ? uri->c_str() : nullptr; }
};

// Where the current item of one type began and which engine object it opened.
class QrixXMLDataObject {
 public:
  virtual ~QrixXMLDataObject() = default;
  void reset() {
    closePending = 0;
    reserved = 0;
    length = 0;
  }
  uint32_t startOffset = 0;
  uint32_t length = 0;
  uint32_t objectId = 0;
  uint8_t closePending = 0;
  uint16_t reserved = 0;
  uint32_t contentOffset = 0;
};

// One pending text run, in the input's own encoding.
class QrixXMLCurrentData {
 public:
  explicit QrixXMLCurrentData(int32_t capacity)
      : capacity(capacity), data(std::make_unique<char[]>(size_t(capacity > 0 ? capacity : 1))) {}
  int32_t len = 0;
  int32_t capacity;
  std::unique_ptr<char[]> data;
  // The run's capacity: the UTF-8 length of `count` UTF-16 units times the
  // input's bytes per character.
  static int32_t capacityFor(const XMLCh* text, size_t count, unsigned charSize);
};

// The parts of one attribute.
class QrixXMLAttribute {
 public:
  QrixXMLAttribute() = default;
  QrixXMLAttribute(const XMLCh* name, const XMLCh* value) {
    setAttName(name);
    setAttValue(value);
  }
  virtual ~QrixXMLAttribute() = default;
  virtual int getAttrType() const { return 1; }

  void setAttName(const XMLCh* name) { store(name_, nameCap_, name); }
  void setAttValue(const XMLCh* value) { store(value_, valueCap_, value); }
  const XMLCh* getAttName() const { return name_.get(); }
  const XMLCh* getAttValue() const { return value_.get(); }
  uint64_t nameCapacity() const { return nameCap_; }
  uint64_t valueCapacity() const { return valueCap_; }
  void setSrcOffset(uint64_t v) { srcOffset_ = v; }
  uint64_t getSrcOffset() const { return srcOffset_; }
  void setLength(uint64_t v) { length_ = v; }
  uint64_t getLength() const { return length_; }
  void setRealAttr(const xercesc::XMLAttr* a) { realAttr_ = a; }
  const xercesc::XMLAttr* getRealAttr() const { return realAttr_; }

 private:
  static void store(std::unique_ptr<XMLCh[]>& buf, uint64_t& cap, const XMLCh* s);
  uint64_t srcOffset_ = 0, length_ = 0;
  std::unique_ptr<XMLCh[]> name_, value_;
  uint64_t nameCap_ = 0, valueCap_ = 0;
  const xercesc::XMLAttr* realAttr_ = nullptr;
};

// A namespace declaration: the declared prefix and the namespace name.
class QrixXMLNamespaceAttribute : public QrixXMLAttribute {
 public:
  QrixXMLNamespaceAttribute() = default;
  QrixXMLNamespaceAttribute(const XMLCh* name, const XMLCh* value) : QrixXMLAttribute(name, value) {}
  int getAttrType() const override { return 2; }
  void setPrefixSrcOffset(uint64_t v) { prefixSrcOffset_ = v; }
  uint64_t getPrefixSrcOffset() const { return prefixSrcOffset_; }
  void setPrefixLength(uint64_t v) { prefixLength_ = v; }
  uint64_t getPrefixLength() const { return prefixLength_; }
  void setURISrcOffset(uint64_t v) { uriSrcOffset_ = v; }
  uint64_t getURISrcOffset() const { return uriSrcOffset_; }
  void setURILength(uint64_t v) { uriLength_ = v; }
  uint64_t getURILength() const { return uriLength_; }

 private:
  uint64_t prefixSrcOffset_ = 0, prefixLength_ = 0, uriSrcOffset_ = 0, uriLength_ = 0;
};

// The parts of a DOCTYPE declaration.
class QrixXMLDocType {
 public:
  QrixXMLDocType() = default;
  QrixXMLDocType(const XMLCh* rootName, const XMLCh* content) {
    setRootName(rootName);
    setContent(content);
  }
  virtual ~QrixXMLDocType() = default;

#define QRX_DOCTYPE_FIELD(Get, Set, field) \
  uint32_t Get() const { return field; }   \
  void Set(uint32_t v) { field = v; }
  QRX_DOCTYPE_FIELD(getRootNameOffset, setRootNameOffset, rootNameOffset_)
  QRX_DOCTYPE_FIELD(getRootNameLength, setRootNameLength, rootNameLength_)
  QRX_DOCTYPE_FIELD(getSystemOffset, setSystemOffset, systemOffset_)
  QRX_DOCTYPE_FIELD(getSystemLength, setSystemLength, systemLength_)
  QRX_DOCTYPE_FIELD(getUriOffset, setUriOffset, uriOffset_)
  QRX_DOCTYPE_FIELD(getUriLength, setUriLength, uriLength_)
  QRX_DOCTYPE_FIELD(getContentOffset, setContentOffset, contentOffset_)
  QRX_DOCTYPE_FIELD(getContentLength, setContentLength, contentLength_)
  QRX_DOCTYPE_FIELD(getPublicIdOffset, setPublicIdOffset, publicIdOffset_)
  QRX_DOCTYPE_FIELD(getPublicIdLength, setPublicIdLength, publicIdLength_)
#undef QRX_DOCTYPE_FIELD
  bool getHasSystemOrPublic() const { return hasSystemOrPublic_; }
  void setHasSystemOrPublic(bool v) { hasSystemOrPublic_ = v; }
  bool getIsSystem() const { return isSystem_; }
  void setIsSystem(bool v) { isSystem_ = v; }

  const XMLCh* getRootName() const { return rootName_.get(); }
  const XMLCh* getContent() const { return content_.get(); }
  const XMLCh* getUri() const { return uri_.get(); }
  const XMLCh* getPublicId() const { return publicId_.get(); }
  void setRootName(const XMLCh* s) { rootName_ = copy(s); }
  void setContent(const XMLCh* s) { content_ = copy(s); }
  void setUri(const XMLCh* s) { uri_ = copy(s); }
  void setPublicId(const XMLCh* s) { publicId_ = copy(s); }

 private:
  static std::unique_ptr<XMLCh[]> copy(const XMLCh* s);
  uint32_t rootNameOffset_ = 0, rootNameLength_ = 0, systemOffset_ = 0, systemLength_ = 0, uriOffset_ = 0,
           uriLength_ = 0, contentOffset_ = 0, contentLength_ = 0, publicIdOffset_ = 0, publicIdLength_ = 0;
  bool hasSystemOrPublic_ = false, isSystem_ = true;
  std::unique_ptr<XMLCh[]> rootName_, content_, uri_, publicId_;
};

}  // namespace xmlcard
