// XML output cards of a map run: a rule xml(card, root, item(type, e)...)
// builds the card from the map's XML declaration, with the evaluated items as
// the data of their types, and the markup comes from the XML card layer's
// validator rows 3 (group start), 2 (item data) and 4 (group end) through the
// exit callback, as the layer is reached for validation; the records are
// then ended like a validated card's.
#include <string>
#include <vector>

#include "exit_call.h"
#include "journal.h"
#include "xml_output.h"

namespace qrx::coreapi {

namespace {

enum : uint16_t { kRowItemData = 2, kRowGroupStart = 3, kRowGroupEnd = 4 };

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

}  // namespace

ExitOutcome CallXmlWriter(LPFNTAVREXIT proc, EngineIo& io, const std::string& mapPath,
                          const std::string& xmlDeclaration, const Expr& e, const std::vector<std::string>& values) {
  ExitOutcome out;
  CoreXmlMap* map = nullptr;
  CoreXmlInstance* inst = MakeXmlRecords(xmlDeclaration, mapPath, map, out.error);
  if (!inst) return out;

  // The items' data by type index (the rule names each type once).
  std::vector<const char*> data;
  std::vector<uint32_t> lengths;
  for (size_t i = 0; i < e.args.size() && i < values.size(); ++i) {
    size_t type = size_t(e.args[i].number);
    if (data.size() <= type) data.resize(type + 1, nullptr), lengths.resize(type + 1, 0);
    data[type] = values[i].data();
    lengths[type] = uint32_t(values[i].size());
  }
  CoreXmlOutputEntries entries{GroupStartRow, ItemDataRow, GroupEndRow, 0};
  const RowTarget target{proc, &io};
  const RowTarget* outer = tTarget;
  tTarget = &target;
  std::string text, err;
  out.ok = WriteXmlCard(inst, uint16_t(e.number), uint16_t(e.number2), &entries, data.data(), lengths.data(),
                        data.size(), text, err);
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
