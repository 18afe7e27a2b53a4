// Throughput of XML input cards: one card of about 20 MB, validated against
// its XML Schema through the layer (ValidateXMLInput with the stand-in
// engine's records, every position computed), against plain Xerces SAX2
// validation of the same bytes with an empty handler; the same card also
// with a type tree, every item reported to the stand-in engine. The engine's
// report writing is timed apart (its calls recorded once, then replayed on
// their own each repetition), and the layer's own share of a typed card is
// the typed time less that. Prints min, median and max over the repetitions
// and the ratios to plain Xerces.
//   xmlcard_bench [repetitions] [megabytes] [untyped|typed]
// ("untyped" leaves the typed card out, "typed" the untyped one: for
// profiles of one kind of card).
#include "bench/benchargs.h"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include "engine_replay.h"
#include "exitparam.h"
#include "platform/coreapi_xml.h"

extern "C" int ValidateXMLInput(EXITPARAM*);
extern "C" int TerminateMap(EXITPARAM*);
extern "C" int HandleXMLFreeInstance(EXITPARAM*);
extern "C" int InitiateLibrary(int);

namespace {

using Clock = std::chrono::steady_clock;
using namespace xercesc;

const char* kSchema =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>\n"
    " <xs:element name='orders'><xs:complexType><xs:sequence>\n"
    "  <xs:element name='item' maxOccurs='unbounded'><xs:complexType><xs:sequence>\n"
    "   <xs:element name='name' type='xs:string'/>\n"
    "   <xs:element name='qty' type='xs:int'/>\n"
    "   <xs:element name='note' type='xs:string' minOccurs='0'/>\n"
    "  </xs:sequence>\n"
    "  <xs:attribute name='id' type='xs:int'/><xs:attribute name='kind' type='xs:string'/>\n"
    "  </xs:complexType></xs:element>\n"
    " </xs:sequence></xs:complexType></xs:element>\n"
    "</xs:schema>\n";

// The same card with a type tree: every element, attribute and text run
// becomes an engine object.
const char* kTypedMap =
    "xmlcard 1 name Orders kind xsd location orders.xsd root 1\n"
    "xmltype 1 doc role 2 importer 1 group components 2:1:1\n"
    "xmltype 2 orders role 3 group components 3:1:1\n"
    "xmltype 3 content role 8 group components 4:1:0\n"
    "xmltype 4 item role 3 group components 5:0:1,8:1:1\n"
    "xmltype 5 attrs role 10 group components 6:0:1,7:0:1\n"
    "xmltype 6 id role 4\n"
    "xmltype 7 kind role 4\n"
    "xmltype 8 content role 8 group components 9:1:1,10:1:1,11:0:1\n"
    "xmltype 9 name role 3\n"
    "xmltype 10 qty role 3\n"
    "xmltype 11 note role 3\n";

std::string makeCard(size_t bytes) {
  std::string s = "<?xml version='1.0' encoding='UTF-8'?>\n<orders>\n";
  for (int i = 0; s.size() < bytes; ++i)
    s += "  <item id='" + std::to_string(i) + "' kind='k" + std::to_string(i % 7) + "'><name>Name " +
         std::to_string(i) + " &amp; co</name><qty>" + std::to_string(i % 100) +
         "</qty><note>some text for the note of this item</note></item>\n";
  return s + "</orders>\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* label, std::vector<double> v, const char* unit = "MB/s") {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-34s min %8.2f  median %8.2f  max %8.2f %s\n", label, v.front(), median(v), v.back(), unit);
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: xmlcard_bench [repetitions] [megabytes] [untyped|typed]\n"
    "\n"
    "Throughput of XML input cards: one card of about 20 MB, validated against\n"
    "its XML Schema through the layer (ValidateXMLInput with the stand-in\n"
    "engine's records, every position computed), against plain Xerces SAX2\n"
    "validation of the same bytes with an empty handler; the same card also\n"
    "with a type tree, every item reported to the stand-in engine. The engine's\n"
    "report writing is timed apart (its calls recorded once, then replayed on\n"
    "their own each repetition), and the layer's own share of a typed card is\n"
    "the typed time less that. Prints min, median and max over the repetitions\n"
    "and the ratios to plain Xerces.\n"
    "(\"untyped\" leaves the typed card out, \"typed\" the untyped one: for\n"
    "profiles of one kind of card).\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  int reps = argc > 1 ? std::atoi(argv[1]) : 7;
  size_t mb = argc > 2 ? size_t(std::atoi(argv[2])) : 20;
  const std::string only = argc > 3 ? argv[3] : "";
  const bool typedToo = only != "untyped";
  const bool untypedToo = only != "typed";
  char dirTemplate[] = "/tmp/xmlcardbench.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  std::string dir = dirTemplate;
  std::string xsd = dir + "/orders.xsd";
  FILE* f = std::fopen(xsd.c_str(), "w");
  std::fputs(kSchema, f);
  std::fclose(f);
  std::string card = makeCard(mb << 20);
  const double size = double(card.size()) / (1 << 20);
  InitiateLibrary(0);

  XMLPlatformUtils::Initialize();
  std::string mapFile = dir + "/orders.qmc";
  char err[100];
  CoreXmlMap* map = CoreXmlMapCreate("xmlcard 1 name Orders kind xsd location orders.xsd\n", mapFile.c_str(), err,
                                     sizeof err);
  CoreXmlInstance* inst = CoreXmlInstanceCreate(map);
  CoreXmlMap* typedMap = CoreXmlMapCreate(kTypedMap, mapFile.c_str(), err, sizeof err);
  CoreXmlInstance* typedInst = CoreXmlInstanceCreate(typedMap);
  XMLCh* loc = XMLString::transcode(xsd.c_str());
  std::vector<double> layer, typed, plain, engineMs, share, shareRatio;
  size_t reports = 0;
  double typedSeconds = 0;
  auto timeLayer = [&](CoreXmlInstance* in, std::vector<double>* rates) {
    CoreXmlInstanceSetCard(in, 1, card.data(), card.size(), 0);
    EXITPARAM ep;
    CoreXmlInstanceFillRecord(in, &ep);
    auto t0 = Clock::now();
    int rc = ValidateXMLInput(&ep);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc != 0) {
      std::fprintf(stderr, "layer: result %d %s\n", rc, ep.szErrMsg);
      return false;
    }
    typedSeconds = s;
    if (rates) rates->push_back(size / s);
    return true;
  };
  // The typed card's report calls, recorded once; the replay must leave the
  // engine with the very reports the layer's run left.
  xmlbench::EngineReplay replay;
  std::string journal;
  if (typedToo) {
    replay.install(typedInst);
    bool ok = timeLayer(typedInst, nullptr);
    replay.restore();
    if (!ok) return 1;
    journal.resize(CoreXmlInstanceJournal(typedInst, nullptr, 0) + 1);
    CoreXmlInstanceJournal(typedInst, journal.data(), journal.size());
    CoreXmlInstanceSetCard(typedInst, 1, card.data(), card.size(), 0);
    replay.replay(typedInst);
    std::string again(CoreXmlInstanceJournal(typedInst, nullptr, 0) + 1, '\0');
    CoreXmlInstanceJournal(typedInst, again.data(), again.size());
    if (again != journal) {
      std::fprintf(stderr, "the replayed reports differ from the layer's\n");
      return 1;
    }
  }
  // The two alternate, so that the load of a shared machine falls on both.
  for (int r = 0; r < reps; ++r) {
    // The layer, through its entry, with the stand-in engine's records; then
    // the same reporting typed objects to the engine.
    if (untypedToo && !timeLayer(inst, &layer)) return 1;
    double typedS = 0, engineS = 0;
    if (typedToo) {
      if (!timeLayer(typedInst, &typed)) return 1;
      typedS = typedSeconds;
      reports = CoreXmlInstanceJournal(typedInst, nullptr, 0);
      // The engine's share: the same report calls with no parse around them.
      CoreXmlInstanceSetCard(typedInst, 1, card.data(), card.size(), 0);
      auto t0 = Clock::now();
      replay.replay(typedInst);
      engineS = std::chrono::duration<double>(Clock::now() - t0).count();
      engineMs.push_back(engineS * 1e3);
    }
    {
      // The baseline: SAX2 with schema validation over the same bytes.
      SAX2XMLReader* reader = XMLReaderFactory::createXMLReader();
      DefaultHandler handler;
      reader->setContentHandler(&handler);
      reader->setErrorHandler(&handler);
      reader->setFeature(XMLUni::fgSAX2CoreNameSpaces, true);
      reader->setFeature(XMLUni::fgXercesSchema, true);
      reader->setFeature(XMLUni::fgSAX2CoreValidation, true);
      reader->setProperty(XMLUni::fgXercesSchemaExternalNoNameSpaceSchemaLocation, loc);
      MemBufInputSource src(reinterpret_cast<const XMLByte*>(card.data()), card.size(), "bench");
      auto t0 = Clock::now();
      reader->parse(src);
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      plain.push_back(size / s);
      delete reader;
      if (typedToo && typedS > engineS) {
        share.push_back(size / (typedS - engineS));
        shareRatio.push_back(share.back() / plain.back());
      }
    }
  }
  XMLString::release(&loc);
  {
    EXITPARAM ep;
    CoreXmlInstanceFillRecord(inst, &ep);
    HandleXMLFreeInstance(&ep);
    ep.lpInternal = CoreXmlMapSet(map);
    TerminateMap(&ep);
  }
  CoreXmlInstanceFree(inst);
  CoreXmlMapFree(map);
  {
    EXITPARAM ep;
    CoreXmlInstanceFillRecord(typedInst, &ep);
    HandleXMLFreeInstance(&ep);
    ep.lpInternal = CoreXmlMapSet(typedMap);
    TerminateMap(&ep);
  }
  CoreXmlInstanceFree(typedInst);
  CoreXmlMapFree(typedMap);
  XMLPlatformUtils::Terminate();

  std::printf("card %.1f MB, %d repetitions\n", size, reps);
  report("layer, untyped (ValidateXMLInput)", layer);
  report("layer, typed objects (total)", typed);
  report("  engine's report writing", engineMs, "ms");
  report("  layer's own share", share);
  report("plain SAX2 validation", plain);
  if (untypedToo) std::printf("untyped ratio of medians: %.2f\n", median(layer) / median(plain));
  if (typedToo) {
    std::printf("typed ratio of medians: %.2f total, %.2f layer's own share (%zu report calls, %zu bytes of engine reports)\n",
                median(typed) / median(plain), median(share) / median(plain), replay.calls(), reports);
    report("typed layer's share / plain, per run", shareRatio, "");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
