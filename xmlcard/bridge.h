// The per-map object between the layer and the engine, shared by all the
// map's instances: the map's cards, its transcoders, the engine's answers
// about each type (asked once), type queries read straight from the
// engine's type and component records, text conversions and the name hash.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#include "engine_records.h"
#include "exitparam.h"

namespace xmlcard {

class QrixCard;
class QrixXMLTranscoder;
class QrixXMLDocHandlerImpl;

class CoreEngineXSDHandler {
 public:
  static constexpr unsigned kMaxTranscoders = 29;
  static constexpr size_t kTypeSlots = 65535;

  // Runs under the layer's lock (made on a map's first call).
  explicit CoreEngineXSDHandler(EXITPARAM* record);
  ~CoreEngineXSDHandler();
  CoreEngineXSDHandler(const CoreEngineXSDHandler&) = delete;
  CoreEngineXSDHandler& operator=(const CoreEngineXSDHandler&) = delete;

  std::unique_ptr<QrixXMLDocHandlerImpl> GetQrixXMLDocHandlerImpl(EXITPARAM* record);

  // Engine answers, asked once per type and map.
  uint16_t GetTypeDocumentType(void* validationInfo, void* dataHandle, uint16_t type);
  int32_t GetFormDefault(void* validationInfo, void* dataHandle, uint16_t type);

  // Type queries over the engine's records.
  template <typename T>
  T typeField(void* dataHandle, uint16_t type, size_t ofs) const {
    const char* rec = typeRecord(dataHandle, type);
    return rec ? peek<T>(rec, ofs) : T{};
  }
  int IsTypeAChoiceGroup(void* h, uint16_t t) const;
  int IsTypeAnUnorderedGroup(void* h, uint16_t t) const;
  uint16_t GetTypeDocType(void* h, uint16_t t) const { return typeField<uint16_t>(h, t, trec::kRole); }
  uint16_t GetTypeImporterType(void* h, uint16_t t) const { return typeField<uint16_t>(h, t, trec::kImporter); }
  int DoesTypeHaveComponents(void* h, uint16_t t) const;
  uint16_t GetFirstTypeComponent(void* h, uint16_t t) const;
  uint16_t GetNextTypeComponent(void* h, uint16_t t) const;
  int32_t GetTypeComponentMinOccurance(void* h, uint16_t t) const;
  int32_t GetTypeComponentMaxOccurance(void* h, uint16_t t) const;
  int IsSubstitutionGroup(void* h, uint16_t t) const { return typeField<uint8_t>(h, t, trec::kBits) & 0x10; }
  int HasSubstitutionGroups(void* h, uint16_t t) const;
  int IsTypePartitioned(void* h, uint16_t t) const { return (typeField<uint8_t>(h, t, trec::kFlags) >> 7) & 1; }
  uint16_t GetFirstTypePartition(void* h, uint16_t t) const;
  uint16_t GetNextTypePartition(void* h, uint16_t t) const;
  int IsFormDefault(void* h, uint16_t t) const { return typeField<uint8_t>(h, t, trec::kFormDefault) != 0; }
  int IsMixed(void* h, uint16_t t) const { return typeField<uint8_t>(h, t, trec::kBits) & 0x01; }
  int IsAbstract(void* h, uint16_t t) const { return typeField<uint8_t>(h, t, trec::kBits) & 0x08; }
  int IsXsiType(void* h, uint16_t t) const { return typeField<uint8_t>(h, t, trec::kBits) & 0x20; }
  bool componentRecoverable(void* h) const;  // of the current component

  // Transcoders of the map (slot 0 is UTF-8).
  QrixXMLTranscoder* GetTranscoder(const XMLCh* name);
  QrixXMLTranscoder* GetTranscoder(const char* name);

  // Conversions through UTF-8; at most 1023 bytes / 1024 characters.
  static std::string transcodeToUtf8(const XMLCh* text);
  static std::string transcodeDataToUtf8(const XMLCh* text, size_t count);
  static std::u16string transcodeToPlatform(const std::string& utf8);

  QrixCard* GetCurrentCard(void* instanceSet);
  QrixCard* GetCard(uint16_t index) const;
  uint16_t cardCount() const { return cardCount_; }
  // Copies the named card's message into lpDataFromApp (malloc).
  void GetXMLCardErrorMsg(EXITPARAM* record) const;

  void StartCriticalSection() const;
  void EndCriticalSection() const;

  static int32_t hash2(const XMLCh* name, const XMLCh* uri);

 private:
  const char* typeRecord(void* dataHandle, uint16_t type) const;
  const char* component(void* dataHandle, uint16_t index) const;
  QrixXMLTranscoder* findTranscoder(const XMLCh* name, unsigned from) const;

  // Cached engine answers; -1 means not asked yet.
  std::unique_ptr<std::atomic<int32_t>[]> roles_;
  std::unique_ptr<std::atomic<int64_t>[]> forms_;
  std::atomic<QrixXMLTranscoder*> transcoders_[kMaxTranscoders];
  std::vector<std::atomic<QrixCard*>> cards_;
  uint16_t cardCount_ = 0;
};

// A type's name key: its hash and, for a hash hit, the name and namespace
// themselves, so that two names with one hash never match each other.
struct NameKey {
  int32_t hash = 0;
  std::u16string name, uri;
  static NameKey of(const XMLCh* name, const XMLCh* uri);
  bool matches(const NameKey& o) const { return hash == o.hash && name == o.name && uri == o.uri; }
};

}  // namespace xmlcard
