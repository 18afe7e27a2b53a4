// Card harness: see card_harness.h.
#include "card_harness.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "bridge.h"
#include "layer_lock.h"

namespace xmlcard_test {

using namespace xmlcard;

namespace {
// Fixes the recoverable level from the set-up, so a test can choose it without a type model that
// has an open type.
class TestHandler : public QrixXMLDocHandlerImpl {
 public:
  TestHandler(void* ms, CoreEngineXSDHandler* b, int level) : QrixXMLDocHandlerImpl(ms, b), level_(level) {}
  int recoverableLevel() const override { return level_; }

 private:
  int level_;
};
}  // namespace

// Stops the XML library once all tests have run, so that its start-up
// allocations do not count as leaks.
class LibraryEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { stopLibrary(); }
};
// Registration has to happen before the tests run, hence the namespace-scope initialiser.
// GoogleTest takes ownership of the object and deletes it.
const auto* gLibraryEnvironment = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// A failed ASSERT returns from this function only, so the calling test carries on with the failure
// recorded.
void startLibrary() { ASSERT_TRUE(ensureLibraryStarted()); }

void Recorder::onEvent(const QrixXMLDocHandlerImpl& h, const ParseEvent& e) {
  Recorded r;
  r.kind = e.kind;
  if (e.name) r.name = CoreEngineXSDHandler::transcodeToUtf8(e.name);
  // Text replaces the name when an event has both, and it is converted by its length, not up to a
  // terminator.
  if (e.text) r.name = CoreEngineXSDHandler::transcodeDataToUtf8(e.text, e.length);
  r.cdata = e.cdata;
  // Copied now, because the handler's positions move on with the parse.
  r.pos = h.positions();
  if (e.kind == ParseEvent::StartElement) {
    r.attrs = h.attributeOffsets();
    for (size_t i = 0; i < e.attributeCount; ++i)
      r.attrNames.push_back(CoreEngineXSDHandler::transcodeToUtf8(e.attributes->elementAt(i)->getQName()));
  }
  r.docTypeStart = e.docTypeStart;
  r.docTypeEnd = e.docTypeEnd;
  events.push_back(std::move(r));
}

// The text in the record belongs to the run. The move constructor clears the source's pointer, so
// it is freed once.
CardRun::~CardRun() { std::free(ep.lpDataFromApp); }

CardRun runCard(const std::string& card, const CardSetup& setup) {
  startLibrary();
  CardRun run;
  char err[200] = "";
  CoreXmlMap* map = CoreXmlMapCreate(setup.declaration.c_str(), setup.mapFile.c_str(), err, sizeof err);
  EXPECT_NE(map, nullptr) << err;
  if (!map) return run;
  CoreXmlInstance* inst = CoreXmlInstanceCreate(map);
  CoreXmlInstanceSetCard(inst, 1, card.data(), card.size(), setup.base);
  CoreXmlInstanceSetStopAfterRoot(inst, setup.stopAfterRoot);
  CoreXmlInstanceSetRunLog(inst, setup.runLog);
  CoreXmlInstanceFillRecord(inst, &run.ep);
  {
    // The inner block destroys the handler and then the bridge before the instance and map they
    // use are freed below.
    CoreEngineXSDHandler bridge(&run.ep);
    TestHandler own(CoreXmlMapSet(map), &bridge, setup.recoverableLevel);
    QrixXMLDocHandlerImpl* handler = &own;
    Recorder rec;
    handler->setEventSink(&rec);
    handler->setInstance(CoreXmlInstanceSet(inst));
    handler->reset(run.ep.lpInternal);
    handler->validateXMLInput(&run.ep);
    // The events must leave the recorder before the block ends and destroys it.
    run.events = std::move(rec.events);
    run.documentEnd = handler->positions().documentEnd;
  }
  // Read while the instance still exists; the next call frees it.
  run.cardStatus = CoreXmlInstanceCardStatus(inst);
  CoreXmlInstanceFree(inst);
  CoreXmlMapFree(map);
  return run;
}

}  // namespace xmlcard_test
