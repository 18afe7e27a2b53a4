// Throughput of XML input cards: one card of about 20 MB, validated against
// its XML Schema through the layer (ValidateXMLInput with the stand-in
// engine's records, every position computed), against plain Xerces SAX2
// validation of the same bytes with an empty handler; the same card also
// with a type tree, every item reported to the stand-in engine. Prints min, median
// and max MB/s over the repetitions and the ratio of the medians.
//   xmlcard_bench [megabytes] [repetitions] [untyped]
// ("untyped" leaves the typed card out, for profiles of the untyped road).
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

void report(const char* label, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-28s min %8.1f  median %8.1f  max %8.1f MB/s\n", label, v.front(), median(v), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? size_t(std::atoi(argv[1])) : 20;
  int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  const bool typedToo = !(argc > 3 && std::string(argv[3]) == "untyped");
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
  std::vector<double> layer, typed, plain;
  size_t reports = 0;
  auto timeLayer = [&](CoreXmlInstance* in, std::vector<double>& rates) {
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
    rates.push_back(size / s);
    return true;
  };
  // The two alternate, so that the load of a shared machine falls on both.
  for (int r = 0; r < reps; ++r) {
    // The layer, through its entry, with the stand-in engine's records; then
    // the same reporting typed objects to the engine.
    if (!timeLayer(inst, layer) || (typedToo && !timeLayer(typedInst, typed))) return 1;
    if (typedToo) reports = CoreXmlInstanceJournal(typedInst, nullptr, 0);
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
  report("layer (ValidateXMLInput)", layer);
  if (typedToo) report("layer, typed objects", typed);
  report("plain SAX2 validation", plain);
  if (typedToo)
    std::printf("ratio of medians: %.2f (typed objects: %.2f, %zu bytes of engine reports)\n",
                median(layer) / median(plain), median(typed) / median(plain), reports);
  else
    std::printf("ratio of medians: %.2f\n", median(layer) / median(plain));
  std::filesystem::remove_all(dir);
  return 0;
}
