// The XML type model: one QrixXMLType per engine type of an XML card, of the
// class that fits the type's XML role. The tree mirrors the engine's type
// tree lazily, one level at a time, under the layer's lock; once a type's
// children are made they never change, so lookups read the tree without a
// lock. What a parse writes per item (offsets, object ids, ended flags, the
// names a type was matched by) lives per map instance in the reporter's
// state table (ItemState), so instances of one map can parse the same card
// at once and each gets the reports of its own document.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "types/data_objects.h"

namespace xmlcard {

class ObjectReporter;
class QrixXMLType;

// XML roles (the engine's document-type values).
enum XmlRole : uint16_t {
  DOC_Default = 0,
  XML_DOCUMENT = 2,
  XML_ELEMENT = 3,
  XML_ATTRIBUTE = 4,
  XML_PCDATA = 5,
  XML_COMPLEXTYPE = 6,
  XML_SIMPLECONTENT = 7,
  XML_CONTENT = 8,
  XML_NAMESPACE = 9,
  XML_ATTRIBUTELIST = 10,
  XML_NAMESPACEPREFIX = 11,
  XML_NAMESPACEURI = 12,
  XML_BODY = 13,
  XML_XMLDECL = 14,
  XML_DOCTYPE = 15,
  XML_ATTRIBUTE_NAME = 23,
  XML_PROLOG = 24,
  XML_CONTENT_GROUP = 26,
  XML_PCDATA_MIXED = 29,
  XML_CONTENT_MORE = 32,
};

inline bool isTextRole(uint16_t r) { return r == XML_PCDATA || r == XML_PCDATA_MIXED; }
inline bool isGroupRole(uint16_t r) { return r == XML_CONTENT || r == XML_CONTENT_GROUP; }

// What one parse writes about one type (per map instance).
struct ItemState {
  uint32_t startOffset = 0, endOffset = 0;
  QrixXMLDataObject data;
  bool ended = false;
  const xercesc::XMLElementDecl* lastDeclaration = nullptr;
  QrixXMLType* precedingText = nullptr;
  // The name by which the type was first matched. A later lookup with the
  // same hash takes the type at once only when the name and namespace are
  // the same too: two names with one hash are different elements.
  uint32_t nameHash = 0;
  std::string matchedName, matchedUri;
};

class QrixXMLType {
 public:
  QrixXMLType(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex);
  virtual bool HasMore(ObjectReporter& h);
  // A tree is taken apart one type at a time, never by each level's
  // destructor calling the next: a recursive type may nest as deep as a
  // card does, far past what a thread's stack holds.
  virtual ~QrixXMLType();
  QrixXMLType(const QrixXMLType&) = delete;
  QrixXMLType& operator=(const QrixXMLType&) = delete;

  // Makes the child for engine type `typeIndex` (called by the factory).
  virtual QrixXMLType* createQrixXMLType(ObjectReporter& h, uint16_t typeIndex);
  virtual void processObject(tagXMLSet&) {}
  virtual QrixXMLType* findType(ObjectReporter& h, const char* name, const char* uri, uint32_t nameHash);
  QrixXMLType* findType(ObjectReporter& h, uint16_t role);
  QrixXMLType* findAnyType(ObjectReporter& h, uint16_t role);
  virtual void buildDataObjects(tagXMLSet& e, bool handedUp) = 0;
  virtual void processMixedContent(tagXMLSet& e, uint16_t flag);

  void buildModel(ObjectReporter& h);
  void addXMLType(QrixXMLType* child) { children_.emplace_back(child); }
  void addXMLCont(QrixXMLType* child) { containers_.emplace_back(child); }
  void reset(ObjectReporter& h);

  // Shape (fixed once made).
  bool isChoiceGroup = false, isUnorderedGroup = false, hasComponents = false, isMixed = false,
       isAbstract = false, isXsiType = false;
  uint16_t typeIndex;
  int32_t minOccurs = 0, maxOccurs = 0;
  bool recoverable = false;
  std::unique_ptr<std::string> name, namespaceUri;
  QrixXMLType* parent = nullptr;
  uint16_t level = 0;
  uint16_t role = 0;
  uint16_t componentIndex = 0;
  QrixXMLType* owner;
  bool hasDefaultChild = false;
  // Dense number of this type within its tree: the index of its ItemState.
  const uint32_t id;

  const std::vector<std::unique_ptr<QrixXMLType>>& children() const { return children_; }
  const std::vector<QrixXMLType*>& containers() const { return containerList_; }
  QrixXMLType* lastChild() const { return children_.empty() ? nullptr : children_.back().get(); }
  bool built() const { return built_.load(std::memory_order_acquire); }
  void markBuilt() { built_.store(true, std::memory_order_release); }
  // Number of types made in this type's tree so far.
  uint32_t treeSize() const { return counter_->load(std::memory_order_acquire); }

 protected:
  using Owned = std::vector<std::unique_ptr<QrixXMLType>>;
  // The members a subclass keeps children in, besides the base's lists.
  virtual std::vector<std::unique_ptr<QrixXMLType>*> slots() { return {}; }
  // Frees everything below this type without recursion; a subclass with
  // slots calls it from its own destructor.
  void dismantle();
  // Fills the name fields from the engine's text callbacks.
  void fetchName(ObjectReporter& h, size_t nameSlot, bool withNamespace);
  // A child kept in a slot (not in `children`); a later one replaces it.
  template <typename T>
  T* fillSlot(std::unique_ptr<QrixXMLType>& slot, T* child) {
    if (slot && slot.get() != child) dropContainer(slot.get());
    slot.reset(child);
    return child;
  }
  // Content groups are searched after the children, in order.
  void addContainer(QrixXMLType* c) { containerList_.push_back(c); }
  bool nameMatches(ObjectReporter& h, const QrixXMLType& child, const char* name, const char* uri,
                   bool strictEmpty) const;
  // A hash hit: the child was matched before by the same name and namespace.
  static bool learnedMatch(ObjectReporter& h, QrixXMLType& child, const char* name, const char* uri,
                           uint32_t nameHash);
  void setPrecedingText(ObjectReporter& h, size_t index);

 public:
  // Whether this type was matched before by the event's own name key.
  bool matchedBy(ObjectReporter& h, const tagXMLSet& e);

 private:
  // Moves what this type owns (slots and lists) to `out`.
  void releaseOwned(Owned& out);
  void dropContainer(QrixXMLType* c);
  std::atomic<uint32_t> ownCounter_{0};
  std::atomic<uint32_t>* counter_;
  std::atomic<bool> built_{false};
  std::vector<std::unique_ptr<QrixXMLType>> children_;
  // Content-group children: owned here when they are in no slot.
  std::vector<std::unique_ptr<QrixXMLType>> containers_;
  std::vector<QrixXMLType*> containerList_;
};

// The role of a child type as the engine's role callback answers it.
uint16_t engineRole(ObjectReporter& h, uint16_t type);

// Writes a hash learned by a lookup on the type it answered.
void recordNameHash(ObjectReporter& h, QrixXMLType* t, const tagXMLSet& e);

}  // namespace xmlcard
