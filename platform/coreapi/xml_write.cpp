// XML output cards of a map run: a rule xml(card, root, item(type, e)...)
// builds the card from the map's XML declaration, with the evaluated items as
// the data of their types, and the markup comes from the XML card layer's
// validator rows 3 (group start), 2 (item data) and 4 (group end) through the
// exit callback, as the layer is reached for validation; the records are
// then ended like a validated card's. With from(card, e) first, e is parsed
// as that XML input card of the same instance before the output is written:
// every type the items do not name takes the data of its object there, and
// each such element is asked its syntax (row 6) with its input offset, so
// that an empty-element tag of the input stays one.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exit_call.h"
#include "exitparam_text.h"
#include "journal.h"
#include "xml_encoding.h"
#include "xml_output.h"

namespace qrx::coreapi {

namespace {

enum : uint16_t { kRowValidate = 1, kRowItemData = 2, kRowGroupStart = 3, kRowGroupEnd = 4, kRowSyntax = 6 };

// The exit callback of the card being written on this thread; the entries
// the writer calls are plain functions of the call record.
struct RowTarget {
  LPFNTAVREXIT proc;
  EngineIo* io;
};
thread_local const RowTarget* tTarget = nullptr;

int ServeRow(uint16_t row, EXITPARAM* ep) {
  if (!tTarget) return -1;
  void* own = ep->lpv;  // the row record takes lpv for the call
  int32_t served = CallValidatorRow(tTarget->proc, *tTarget->io, row, ep);
  ep->lpv = own;
  return served ? 0 : -1;
}
int GroupStartRow(EXITPARAM* ep) { return ServeRow(kRowGroupStart, ep); }
int ItemDataRow(EXITPARAM* ep) { return ServeRow(kRowItemData, ep); }
int GroupEndRow(EXITPARAM* ep) { return ServeRow(kRowGroupEnd, ep); }
int SyntaxRow(EXITPARAM* ep) { return ServeRow(kRowSyntax, ep); }

// Parses `data` as input card `card` of the instance through row 1; false
// with "<nReturn> <message>" in error when the layer refused it.
bool ParseInputCard(LPFNTAVREXIT proc, EngineIo& io, CoreXmlInstance* inst, uint16_t card, const std::string& data,
                    std::string& error) {
  if (CoreXmlInstanceSetCard(inst, card, data.data(), data.size(), 0) != 0) {
    error = "-3 XML output: input card " + std::to_string(card) + " is not declared";
    return false;
  }
  EXITPARAM ep;
  CoreXmlInstanceFillRecord(inst, &ep);
  const int32_t served = CallValidatorRow(proc, io, kRowValidate, &ep);
  std::string returned;
  if (ep.lpDataFromApp && ep.dwFromLen) returned.assign(static_cast<const char*>(ep.lpDataFromApp), ep.dwFromLen);
  std::free(ep.lpDataFromApp);
  if (served != 0 && ep.nReturn >= 0) return true;
  std::string msg = ExitParamMessageText(ep);
  error = std::to_string(ep.nReturn) + " " + (msg.empty() ? returned : msg);
  return false;
}

}  // namespace

ExitOutcome CallXmlWriter(LPFNTAVREXIT proc, EngineIo& io, const std::string& mapPath,
                          const std::string& xmlDeclaration, const Expr& e, const std::vector<std::string>& values) {
  ExitOutcome out;
  CoreXmlMap* map = nullptr;
  CoreXmlInstance* inst = MakeXmlRecords(xmlDeclaration, mapPath, map, out.error);
  if (!inst) return out;

  // The items' data by type index (the rule names each type once); with
  // from(), the input card's objects fill the types the items leave.
  const size_t types = CoreXmlInstanceTypeCount(inst);
  std::vector<const char*> data(types, nullptr);
  std::vector<uint32_t> lengths(types, 0);
  std::vector<int64_t> offsets(types, -1);
  // The encoding of each value copied from an input card: it is written in
  // the output card's own.
  std::vector<std::string> sourceEncodings(types);
  const RowTarget target{proc, &io};
  const RowTarget* outer = tTarget;
  tTarget = &target;
  std::string text, err;
  bool parsed = true;
  for (size_t i = 0; i < e.args.size() && i < values.size(); ++i) {
    if (e.args[i].kind != ExprKind::XmlFrom) continue;
    parsed = ParseInputCard(proc, io, inst, uint16_t(e.args[i].number), values[i], err);
    // The values are in the encoding the parser read the card in, which the
    // layer names; not always the declaration's ("UTF-16" declared over
    // UTF-8 bytes is read as UTF-8).
    std::string inputEncoding = CoreXmlInstanceCardEncoding(inst, uint16_t(e.args[i].number));
    if (inputEncoding.empty()) inputEncoding = SniffXmlEncoding(values[i].data(), values[i].size());
    for (size_t type = 1; parsed && type < types; ++type) {
      uint32_t offset = 0, length = 0;
      const char* bytes = nullptr;
      if (!CoreXmlInstanceObject(inst, uint16_t(type), &offset, &bytes, &length)) continue;
      data[type] = bytes;
      lengths[type] = length;
      offsets[type] = offset;
      sourceEncodings[type] = inputEncoding;
    }
  }
  for (size_t i = 0; parsed && i < e.args.size() && i < values.size(); ++i) {
    size_t type = size_t(e.args[i].number);
    if (e.args[i].kind != ExprKind::XmlItem || type >= types) continue;  // an undeclared type fails the walk
    data[type] = values[i].data();
    lengths[type] = uint32_t(values[i].size());
    offsets[type] = -1;
    sourceEncodings[type].clear();
  }
  CoreXmlOutputEntries entries{GroupStartRow, ItemDataRow, GroupEndRow, 0, SyntaxRow, offsets.data()};
  if (parsed)
    out.ok = WriteXmlCard(inst, uint16_t(e.number), uint16_t(e.number2), &entries, data.data(), lengths.data(),
                          data.size(), text, err, &sourceEncodings);
  tTarget = outer;
  if (out.ok) out.data = std::move(text);
  else out.error = err;
  if (JournalOn())
    JournalWrite(io.Who() + " exit type=8 xml output card " + std::to_string(e.number) + " -> " +
                 (out.ok ? std::to_string(out.data.size()) + " bytes" : JournalQuote(out.error)));

  EndXmlRecords(proc, io, map, inst);
  return out;
}

}  // namespace qrx::coreapi
