// Exit calls of map rules (see exit_call.h).
#include "exit_call.h"

#include <cstdlib>
#include <cstring>

#include "exitparam.h"
#include "exitparam_text.h"
#include "journal.h"

namespace qrx::coreapi {

namespace {

constexpr size_t kRunWorkArea = 264;  // RUN: the runtime rebuilds the command here
constexpr size_t kSlack = 256;        // alias resolution may grow texts in place
constexpr size_t kSchemaOffset = 360; // validator parser block: schema text pointer

// The engine record a validator receives in lpv: its first word is the row.
struct ValidatorRecord {
  uint16_t wRow;
  uint8_t byReserved[62];
};
static_assert(sizeof(ValidatorRecord) == 64, "validator record");

// A zero-filled, NUL-terminated mutable copy of text with room to grow.
std::vector<char> GrowableText(const std::string& text, size_t slack) {
  std::vector<char> buf(text.size() + slack + 1, '\0');
  std::memcpy(buf.data(), text.data(), text.size());
  return buf;
}

// Buffers and records one exit call owns for its duration.
struct ExitFrame {
  EXITPARAM ep;
  std::vector<char> text, arg, data, mapPath, schema;
  ValidatorRecord validator{};
  std::vector<unsigned char> parserBlock;
  bool hasText = false, hasArg = false;

  ExitFrame() { ExitParamInit(&ep); }
};

void SetData(ExitFrame& f, const std::string& data, bool slack) {
  f.data = GrowableText(data, slack ? kSlack : 0);
  f.ep.lpDataToApp = f.data.data();
  f.ep.dwToLen = static_cast<uint32_t>(data.size() + (slack ? kSlack : 0));
}

void SetTexts(ExitFrame& f, const std::string* text, const std::string* arg) {
  if (text) f.text = GrowableText(*text, kSlack), f.hasText = true;
  if (arg) f.arg = GrowableText(*arg, kSlack), f.hasArg = true;
}

void SetValidator(ExitFrame& f, const Expr& e) {
  f.validator.wRow = static_cast<uint16_t>(e.number);
  f.ep.lpv = &f.validator;
  f.parserBlock.assign(kSchemaOffset + sizeof(char*) + 64, 0);
  if (!e.text.empty()) {
    f.schema = GrowableText(e.text, kSlack);
    char* p = f.schema.data();
    std::memcpy(f.parserBlock.data() + kSchemaOffset, &p, sizeof p);
  }
  f.ep.lpInternal = f.parserBlock.data();
}

// Fills the frame for the node's exit type.
void Prepare(ExitFrame& f, const Expr& e, const std::vector<std::string>& values) {
  const std::string empty;
  const std::string& first = values.empty() ? empty : values[0];
  switch (e.kind) {
    case ExprKind::Run:
      SetTexts(f, &e.text, nullptr);
      f.data = GrowableText(BuildRunOptions(e.text2, values), 1);
      f.ep.lpDataToApp = f.data.data();
      f.ep.dwToLen = static_cast<uint32_t>(f.data.size() - 2);
      break;
    case ExprKind::DbQuery:
    case ExprKind::DbLookup:
      SetTexts(f, &e.text2, &e.text);  // text: the query; argument: the database
      f.ep.uUnitSize = e.kind == ExprKind::DbQuery ? 2 : 1;
      break;
    case ExprKind::Validate:
      SetData(f, first, true);
      SetValidator(f, e);
      break;
    case ExprKind::FnLib:
      SetTexts(f, &e.text, nullptr);
      SetData(f, first, true);
      break;
    case ExprKind::Get:
      SetTexts(f, &e.text, &e.text2);
      f.ep.bSource = 1;
      break;
    case ExprKind::Query:
      SetTexts(f, &e.text, &e.text2);
      break;
    default:  // Exit, Put
      SetTexts(f, &e.text, &e.text2);
      SetData(f, first, true);
      break;
  }
  f.ep.bFromRule = ExitTypeOf(e.kind) >= 4 && ExitTypeOf(e.kind) <= 7 ? 1 : 0;
}

// Takes the callee's data and releases its buffer.
std::string TakeReturned(EXITPARAM& ep) {
  std::string out;
  if (ep.lpDataFromApp && ep.dwFromLen)
    out.assign(static_cast<const char*>(ep.lpDataFromApp), ep.dwFromLen);
  std::free(ep.lpDataFromApp);
  ep.lpDataFromApp = nullptr;
  ep.dwFromLen = 0;
  return out;
}

std::string FailureText(const EXITPARAM& ep, const std::string& returned) {
  std::string msg = ExitParamMessageText(ep);
  if (msg.empty()) msg = returned;
  return std::to_string(ep.nReturn) + " " + msg;
}

}  // namespace

std::string BuildRunOptions(const std::string& options, const std::vector<std::string>& values) {
  std::string block(kRunWorkArea, '\0');
  block += options;
  for (size_t i = 0; i < values.size(); ++i) {
    // A sized echo input: the data can never be read as further options.
    block += " -IE" + std::to_string(i + 1) + "S" + std::to_string(values[i].size()) + " ";
    block += values[i];
  }
  return block;
}

ExitOutcome CallExit(LPFNTAVREXIT proc, EngineIo& io, const std::string& mapPath, const Expr& e,
                     const std::vector<std::string>& values, const std::string& xmlDeclaration) {
  ExitOutcome out;
  uint16_t type = ExitTypeOf(e.kind);
  if (!proc) {
    out.error = "no exit callback for exit type " + std::to_string(type);
    return out;
  }
  if (e.kind == ExprKind::Validate && e.number == 1 && !xmlDeclaration.empty())
    return CallXmlValidator(proc, io, mapPath, xmlDeclaration, values);
  if (e.kind == ExprKind::XmlCard) return CallXmlWriter(proc, io, mapPath, xmlDeclaration, e, values);
  ExitFrame f;
  Prepare(f, e, values);
  f.mapPath = GrowableText(mapPath, 0);
  f.ep.lpszMapDirectory = f.mapPath.data();
  f.ep.lpszCmdLine = f.hasArg ? f.arg.data() : nullptr;
  int32_t r = proc(io.State(), type, f.hasText ? f.text.data() : nullptr,
                   f.hasArg ? f.arg.data() : nullptr, &f.ep);
  std::string returned = TakeReturned(f.ep);
  out.ok = r != 0;
  if (out.ok) out.data = std::move(returned);
  else out.error = FailureText(f.ep, returned);
  if (JournalOn())
    JournalWrite(io.Who() + " exit type=" + std::to_string(type) + " text=" + JournalQuote(e.text) +
                 " -> " + std::to_string(r) + " nReturn=" + std::to_string(f.ep.nReturn));
  return out;
}

}  // namespace qrx::coreapi
