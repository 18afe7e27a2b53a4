// The markup of XML output cards: while the engine walks an output card's
// type tree it asks, per group and per item, for the start and end markup
// and for the item's data with the five XML characters escaped. One object
// per map instance keeps the card's state between those calls: the current
// output card and encoding, whether the root's namespace declarations and
// the XML declaration have been written, and what is cached per encoding.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exitparam.h"

struct UConverter;

namespace xmlcard {

class CoreEngineXSDHandler;
class QrixXMLDocHandlerImpl;
class QrixXMLTranscoder;
class QrixXMLDocHandlerImpl;

// A card's namespace list as the engine gives it: "&" and " " separate the
// tokens; consecutive tokens pair up as (namespace name, prefix). A missing
// second token gives no prefix. Leading delimiters are not skipped, so two
// adjacent delimiters give an empty token.
using NamespacePairs = std::vector<std::pair<std::string, std::optional<std::string>>>;
NamespacePairs splitNamespaceList(const std::string& text);

class OutputMarkup {
 public:
  // `handler`, when given, is the instance's document handler, whose
  // per-document state is made afresh with each new output document.
  explicit OutputMarkup(CoreEngineXSDHandler* bridge, QrixXMLDocHandlerImpl* handler = nullptr)
      : bridge_(bridge), handler_(handler) {}

  // Each returns 0, or -1 with nReturn -1 and a message in the record when
  // markup or escaped data does not fit the engine's buffer.
  int HandleGroupStart(EXITPARAM* record);
  int HandleItemData(EXITPARAM* record);
  int HandleGroupEnd(EXITPARAM* record);
  int GetXmlSyntax(EXITPARAM* record);

  // The same instance's input side: its empty-element tags and the
  // schema-instance prefix its input documents used.
  void setInputSide(const QrixXMLDocHandlerImpl* input) { input_ = input; }
  // The root's namespace declarations as written for a type on an output
  // card (at most 5120 bytes of them), or null.
  struct RootDecl {
    std::string decls;
    uint32_t typeIndex = 0, length = 0, cardNumber = 0;
  };
  const RootDecl* GetGlobalDecl(uint32_t typeIndex, uint32_t cardNumber) const;

 private:
  struct Call;

  void prologue(Call& c, bool loadNamespaces);
  void switchTo(QrixXMLTranscoder* t, Call& c);
  void newDocument(Call& c);
  QrixXMLTranscoder* tc();
  const NamespacePairs& namespaces(Call& c, uint16_t card);
  const std::string& prefix(Call& c, uint16_t card, uint16_t type);
  const std::string& declarations(Call& c, uint16_t card);
  std::string encodeUtf8(const std::string& utf8);
  // The character reference `ref` (ASCII) in the output encoding.
  std::string charRef(const char* ref);
  bool tagAllowed(Call& c, uint16_t type);
  std::string startTag(Call& c, uint16_t type, bool withDecls);
  std::string endTag(Call& c, uint16_t type, uint16_t card);
  // `attribute`: the data is an attribute's value, whose white space a
  // reader would normalize unless written as references.
  bool escape(Call& c, bool attribute);
  uint16_t FindCharSet(Call& c, uint16_t type, int depth = 0);

  CoreEngineXSDHandler* bridge_;
  QrixXMLDocHandlerImpl* handler_;
  int32_t card_ = -1;  // current output card number
  int lastKind_ = -1;  // last output group kind (see the .cpp)
  bool rootDeclsWritten_ = false;
  bool xmlDeclSeen_ = false;
  bool documentEnded_ = false;  // a document group ended since the last card began
  int importerKind_ = 0;
  std::string encoding_ = "UTF-8";
  QrixXMLTranscoder* tc_ = nullptr;
  // Per document (dropped when the card or the encoding changes).
  std::string refs_[8];
  bool inAttribute_ = false;  // between an attribute group's start and end
  // Whether `n` bytes are whole characters of the card's encoding, judged by
  // the converter library (which the parser's transcoders may be laxer than
  // at a sequence cut short); true when it does not know the encoding.
  bool wholeCharacters(const char* data, size_t n);
  struct ConverterCloser {
    void operator()(UConverter* c) const;
  };
  std::string checkedName_;
  std::unique_ptr<UConverter, ConverterCloser> checker_;
  // Per card: its namespace list, and per (card, encoding, type) prefixes.
  std::map<uint16_t, NamespacePairs> namespaces_;
  std::map<std::tuple<uint16_t, QrixXMLTranscoder*, uint16_t>, std::string> prefixes_;
  std::string decls_;
  const QrixXMLDocHandlerImpl* input_ = nullptr;
  std::vector<RootDecl> rootDecls_;
};

}  // namespace xmlcard
