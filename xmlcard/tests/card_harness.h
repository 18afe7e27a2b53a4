// Runs one XML card through the layer's document handler with the stand-in
// engine's records, recording every event with the positions the handler
// holds at that moment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "doc_handler.h"
#include "exitparam.h"
#include "platform/coreapi_xml.h"

namespace xmlcard_test {

struct Recorded {
  xmlcard::ParseEvent::Kind kind;
  std::string name;  // element name, or the text (UTF-8)
  bool cdata = false;
  xmlcard::Positions pos;
  std::vector<xmlcard::AttributeOffsets> attrs;
  std::vector<std::string> attrNames;
  uint32_t docTypeStart = 0, docTypeEnd = 0;
};

class Recorder : public xmlcard::EventSink {
 public:
  void onEvent(const xmlcard::QrixXMLDocHandlerImpl& h, const xmlcard::ParseEvent& e) override;
  std::vector<Recorded> events;
};

struct CardSetup {
  std::string declaration = "xmlcard 1 name Card1 kind xsd\n";
  std::string mapFile = "/tmp/none/map.qmc";
  uint32_t base = 0;
  bool stopAfterRoot = false;
  bool runLog = false;
  int recoverableLevel = -1;  // as if the type model had a recoverable open type
};

struct CardRun {
  EXITPARAM ep{};
  std::vector<Recorded> events;
  uint32_t documentEnd = 0;
  uint16_t cardStatus = 0;
  std::string trace() const {
    return ep.lpDataFromApp ? std::string(static_cast<const char*>(ep.lpDataFromApp), ep.dwFromLen) : "";
  }
  CardRun() = default;
  CardRun(const CardRun&) = delete;
  CardRun(CardRun&& o) noexcept : ep(o.ep), events(std::move(o.events)), documentEnd(o.documentEnd), cardStatus(o.cardStatus) {
    o.ep.lpDataFromApp = nullptr;
  }
  ~CardRun();
};

// `card`: the whole card's bytes (the XML text starts at setup.base).
CardRun runCard(const std::string& card, const CardSetup& setup);

// Starts the XML library once for the test process.
void startLibrary();

}  // namespace xmlcard_test
