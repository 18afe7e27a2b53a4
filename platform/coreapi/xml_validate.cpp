// Validation of an XML card through the XML card layer's validator rows,
// with the engine's full XML records (xml_records.cpp): the records of one
// map and one instance are made for the call and ended through the layer's
// own rows before they are freed.
#include <cstdlib>
#include <cstring>

#include "exit_call.h"
#include "exitparam_text.h"
#include "journal.h"
#include "platform/coreapi_xml.h"

namespace qrx::coreapi {

namespace {

constexpr uint16_t kValidatorType = 8;
enum : uint16_t { kRowValidate = 1, kRowTerminateMap = 5, kRowFreeInstance = 13 };

// The record a validator receives in lpv: its first word is the row.
struct RowRecord {
  uint16_t wRow;
  uint8_t byReserved[62];
};

}  // namespace

int32_t CallValidatorRow(LPFNTAVREXIT proc, EngineIo& io, uint16_t row, EXITPARAM* ep) {
  RowRecord rec{};
  rec.wRow = row;
  ep->lpv = &rec;
  int32_t r = proc(io.State(), kValidatorType, nullptr, nullptr, ep);
  ep->lpv = nullptr;
  return r;
}

ExitOutcome CallXmlValidator(LPFNTAVREXIT proc, EngineIo& io, const std::string& mapPath,
                             const std::string& xmlDeclaration, const std::vector<std::string>& values) {
  ExitOutcome out;
  CoreXmlMap* map = nullptr;
  CoreXmlInstance* inst = MakeXmlRecords(xmlDeclaration, mapPath, map, out.error);
  if (!inst) return out;
  const std::string data = values.empty() ? std::string() : values[0];
  CoreXmlInstanceSetCard(inst, 1, data.data(), data.size(), 0);

  EXITPARAM ep;
  CoreXmlInstanceFillRecord(inst, &ep);
  int32_t r = CallValidatorRow(proc, io, kRowValidate, &ep);
  std::string returned;
  if (ep.lpDataFromApp && ep.dwFromLen) returned.assign(static_cast<const char*>(ep.lpDataFromApp), ep.dwFromLen);
  std::free(ep.lpDataFromApp);
  out.ok = r != 0;
  if (out.ok) {
    out.data = returned;
  } else {
    std::string msg = ExitParamMessageText(ep);
    out.error = std::to_string(ep.nReturn) + " " + (msg.empty() ? returned : msg);
  }
  if (JournalOn())
    JournalWrite(io.Who() + " exit type=8 xml card -> " + std::to_string(r) + " nReturn=" +
                 std::to_string(ep.nReturn) + " status=" + std::to_string(CoreXmlInstanceCardStatus(inst)));

  EndXmlRecords(proc, io, map, inst);
  return out;
}

CoreXmlInstance* MakeXmlRecords(const std::string& xmlDeclaration, const std::string& mapPath, CoreXmlMap*& map,
                                std::string& error) {
  char why[200] = "";
  map = CoreXmlMapCreate(xmlDeclaration.c_str(), mapPath.c_str(), why, sizeof why);
  if (!map) {
    error = std::string("-3 XML card declaration: ") + why;
    return nullptr;
  }
  return CoreXmlInstanceCreate(map);
}

void EndXmlRecords(LPFNTAVREXIT proc, EngineIo& io, CoreXmlMap* map, CoreXmlInstance* inst) {
  EXITPARAM ep;
  CoreXmlInstanceFillRecord(inst, &ep);
  CallValidatorRow(proc, io, kRowFreeInstance, &ep);
  ExitParamInit(&ep);
  ep.lpInternal = CoreXmlMapSet(map);
  CallValidatorRow(proc, io, kRowTerminateMap, &ep);
  CoreXmlInstanceFree(inst);
  CoreXmlMapFree(map);
}

}  // namespace qrx::coreapi
