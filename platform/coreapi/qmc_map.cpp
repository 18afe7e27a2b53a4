// Parser of the compiled-map text format (FORMAT.md). Options and card
// settings are table-driven: each row names a key, where its value goes and
// which keywords it accepts, so the format and the records stay in step.
#include "qmc_map.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "qmc_text.h"

namespace qrx::coreapi {

namespace {

// Turns map text into a MapProgram in one forward pass over its lines. The header is checked
// first; then options fill one EXEOPTS, and each card block builds a MapCard that joins the
// program when its end line is reached. Simple settings go through the row tables and StoreField,
// which writes into a record by byte offset, while settings with rules of their own have separate
// functions. Inputs must come before outputs, because numbering and rule checks need the final
// input count. The first error ends the parse with a nonzero code and a message.
constexpr int kBadFile = 4;
constexpr int kWrongVersion = 15;

struct Keyword {
  const char* word;
  int64_t value;
};

// Must match the type of the field at the row's offset, since StoreField copies that many bytes
// and the compiler cannot check it: U32 on a 16-bit field would overwrite the two bytes behind it.
// For Text the size comes from hi.
enum class Width { U16, I32, U32, Text };

// One settable field of a record: key, byte offset, width, range and the
// keywords that stand for values.
struct FieldRow {
  const char* key;
  size_t offset;
  Width width;
  // For a text, hi leaves out the closing zero, so 259 needs an array of at least 260 bytes.
  int64_t lo, hi;            // range for numbers; capacity for texts
  // Refers to the words without copying them. kBool lives as long as the program, so rows built on
  // the stack can use it.
  std::initializer_list<Keyword> words;
};

// Rows with these words have the range 0 to 1, so a plain 1 or 0 works as well.
constexpr std::initializer_list<Keyword> kBool = {{"yes", 1}, {"no", 0}, {"on", 1}, {"off", 0},
                                                  {"true", 1}, {"false", 0}};

#define EO(f) offsetof(EXEOPTS, f)
const FieldRow kOptionRows[] = {
    {"input_trace_mode", EO(wInputTraceMode), Width::U16, 0, 3, {}},
    {"output_trace_mode", EO(wOutputTraceMode), Width::U16, 0, 2, {}},
    {"trace_first", EO(dwTraceFirst), Width::U32, 0, UINT32_MAX, {}},
    {"trace_last", EO(dwTraceLast), Width::U32, 0, UINT32_MAX, {}},
    {"warning_mask", EO(dwWarningMask), Width::U32, 0, UINT32_MAX, {}},
    {"work_mode", EO(nWorkFileMode), Width::I32, 0, 2, {{"plain", 0}, {"unique", 1}, {"memory", 2}}},
    {"audit", EO(bAudit), Width::I32, 0, 1, kBool},
    {"audit_unique", EO(bUniqueAudit), Width::I32, 0, 1, kBool},
    {"audit_data", EO(nDataAudit), Width::I32, 0, 0x1ffff, {}},
    {"audit_append", EO(bAppendAudit), Width::I32, 0, 1, kBool},
    {"audit_execution", EO(nExecAudit), Width::I32, 0, 3, {}},
    {"audit_map_settings", EO(nMapSettingsAudit), Width::I32, 0, 3, {}},
    {"audit_card_settings", EO(nCardSettingsAudit), Width::I32, 0, 3, {}},
    {"audit_burst", EO(nBurstAudit), Width::I32, 0, 3, {}},
    {"audit_location_flag1", EO(bAuditLocFlag1), Width::I32, 0, 1, kBool},
    {"audit_location_flag2", EO(bAuditLocFlag2), Width::I32, 0, 1, kBool},
    {"trace", EO(bTrace), Width::I32, 0, 1, kBool},
    {"trace_location_flag1", EO(bTraceLocFlag1), Width::I32, 0, 1, kBool},
    {"trace_location_flag2", EO(bTraceLocFlag2), Width::I32, 0, 1, kBool},
    {"trace_inputs", EO(bTraceInputs), Width::I32, 0, 1, kBool},
    {"trace_outputs", EO(bTraceOutputs), Width::I32, 0, 1, kBool},
    {"trace_summary", EO(bTraceSummary), Width::I32, 0, 1, kBool},
    {"validate_first", EO(bValidateFirst), Width::I32, 0, 1, kBool},
    {"restrictions", EO(nRestrictions), Width::I32, 0, 2, {}},
    {"ignore_presentation", EO(bIgnorePresentation), Width::I32, 0, 1, kBool},
    {"ignore_size", EO(bIgnoreSize), Width::I32, 0, 1, kBool},
    {"delete_work", EO(bDeleteWork), Width::I32, 0, 1, kBool},
    {"no_work_dir", EO(bNoWorkDir), Width::I32, 0, 1, kBool},
    {"update_present", EO(bUpdate), Width::I32, 0, 1, kBool},
    {"audit_in_memory", EO(bAuditInMemory), Width::I32, 0, 1, kBool},
    {"audit_size_prefix", EO(bAuditSizePrefix), Width::I32, 0, 1, kBool},
    {"retry_present", EO(bRetry), Width::I32, 0, 1, kBool},
    {"validation_present", EO(bValidation), Width::I32, 0, 1, kBool},
    {"century_present", EO(bCentury), Width::I32, 0, 1, kBool},
    {"warnings_alike", EO(bAllWarningsAlike), Width::I32, 0, 1, kBool},
    {"century", EO(wCentury), Width::U16, 0, 9999, {}},
    {"trace_input_card", EO(wTraceInCard), Width::U16, 0, 65535, {}},
    {"trace_output_card", EO(wTraceOutCard), Width::U16, 0, 65535, {}},
    {"retry_count", EO(wRetryCount), Width::U16, 0, 65535, {}},
    {"retry_interval", EO(wRetryInterval), Width::U16, 0, 65535, {}},
    {"page_kb", EO(wPageSizeKB), Width::U16, 0, 65535, {}},
    {"page_count", EO(wPageCount), Width::U16, 0, 65535, {}},
    {"update_value", EO(wUpdate), Width::U16, 0, 65535, {}},
    {"audit_location", EO(szAuditLocation), Width::Text, 0, 259, {}},
    {"trace_location", EO(szTraceLocation), Width::Text, 0, 259, {}},
    {"work_dir", EO(szWorkDir), Width::Text, 0, 259, {}},
    {"adapter_trace_mode", EO(wMapAdapterTraceMode), Width::U16, 0, 65535, {}},
};
#undef EO

#define CI(f) offsetof(CARDINFO, f)
// Words may share a value: keep and create both store 1 in wOnSuccess. A setting takes a single
// word, so a combined value such as 6 (2 plus 4) has to be written as a number.
const FieldRow kCardRows[] = {
    {"type", CI(wAdapterType), Width::U16, 0, 65535,
     {{"file", 0}, {"echo", 4}, {"database", 5}, {"application", 6}, {"handle", 22},
      {"stream", 31}, {"filled", 32}}},
    {"name", CI(szCardName), Width::Text, 0, 32, {}},
    {"resource", CI(szResource), Width::Text, 0, 2050, {}},
    {"mode", CI(bIntegral), Width::I32, 0, 1, {{"integral", 1}, {"burst", 0}}},
    {"fetch", CI(dwFetchUnit), Width::I32, 0, 1000000000, {}},
    {"scope", CI(wScopeSetting), Width::U16, 0, 65535, {{"map", 1}, {"burst", 2}, {"card", 4}}},
    {"onsuccess", CI(wOnSuccess), Width::U16, 0, 65535,
     {{"keep", 1}, {"create", 1}, {"delete", 2}, {"nocreate", 2}, {"oncontent", 4}, {"append", 8}}},
    {"onfailure", CI(bRollback), Width::I32, 0, 1, {{"rollback", 1}, {"commit", 0}}},
    {"warnings", CI(bIgnoreWarnings), Width::I32, 0, 1, {{"ignore", 1}, {"fail", 0}}},
    {"retry_count", CI(wRetryCount), Width::U16, 0, 65535, {}},
    {"retry_interval", CI(wRetryInterval), Width::U16, 0, 65535, {}},
    {"backup", CI(bBackup), Width::I32, 0, 1, kBool},
    {"backup_always", CI(bBackupAlways), Width::I32, 0, 1, kBool},
    {"backup_append", CI(bBackupAppend), Width::I32, 0, 1, kBool},
    {"backup_unique", CI(bBackupUnique), Width::I32, 0, 1, kBool},
    {"backup_map_dir", CI(bBackupMapDir), Width::I32, 0, 1, kBool},
    {"backup_type", CI(wBackupType), Width::U16, 0, 65535, {}},
    {"backup_path", CI(szBackupPath), Width::Text, 0, 255, {}},
};
#undef CI

const FieldRow* FindRow(const FieldRow* begin, const FieldRow* end, std::string_view key) {
  for (const FieldRow* r = begin; r != end; ++r)
    if (key == r->key) return r;
  return nullptr;
}

std::optional<int64_t> NumberOrKeyword(const FieldRow& row, std::string_view value) {
  // Keywords are tried first and skip the range check, so a keyword's value must itself fit the
  // row's width. For audit, yes gives 1, while the number 2 is out of range and refused.
  for (const Keyword& k : row.words)
    if (value == k.word) return k.value;
  return ParseInt(value, row.lo, row.hi);
}

// Stores a value into the record at the row's offset; false when it does
// not fit the row.
bool StoreField(const FieldRow& row, void* record, std::string_view raw) {
  // record must be the struct the offset was taken from: EXEOPTS for kOptionRows, CARDINFO for
  // kCardRows. Rows made for a single variable use offset 0 and pass that variable.
  auto* base = static_cast<unsigned char*>(record) + row.offset;
  auto value = DecodeValue(raw);
  if (!value) return false;
  if (row.width == Width::Text) {
    // A zero byte inside the text would end it early for anyone reading it as a C string. Both
    // tests come before the first write, so a refused value leaves the record as it was.
    if (value->size() > static_cast<size_t>(row.hi) || value->find('\0') != std::string::npos)
      return false;
    // Clearing the whole array ends the text with a zero and removes the rest of a longer earlier
    // value. Without it, AB stored over Output1 would read ABtput1.
    std::memset(base, 0, static_cast<size_t>(row.hi) + 1);
    std::memcpy(base, value->data(), value->size());
    return true;
  }
  auto n = NumberOrKeyword(row, *value);
  if (!n) return false;
  if (row.width == Width::U16) {
    // Nothing is lost in the cast, because the row's range or keyword has already limited the
    // value to 16 bits.
    uint16_t v = static_cast<uint16_t>(*n);
    std::memcpy(base, &v, sizeof v);
  } else if (row.width == Width::U32) {
    uint32_t v = static_cast<uint32_t>(*n);
    std::memcpy(base, &v, sizeof v);
  } else {
    int32_t v = static_cast<int32_t>(*n);
    std::memcpy(base, &v, sizeof v);
  }
  return true;
}

// Sets the defaults that the card's own settings may then overwrite. number counts across both
// sides, sideNumber within one: after two inputs, the first output is card 3 and is named Output1.
void InitCard(MapCard& c, bool input, int number, int sideNumber) {
  c.input = input;
  CARDINFO& ci = c.info;
  ci.wCardNumber = static_cast<uint16_t>(number);
  ci.byCardFlags = input ? CARD_FLAG_INPUT : 0;
  std::string name = (input ? "Input" : "Output") + std::to_string(sideNumber);
  // No closing zero is copied; the name ends because the record is zero-filled when the MapCard is
  // created.
  std::memcpy(ci.szCardName, name.data(), name.size());
  ci.bIntegral = 1;
  ci.bIgnoreWarnings = 1;
  ci.wOnSuccess = 1;
  ci.wScopeSetting = 1;
  ci.wBackupType = ADAPTER_BACKUP_FILE;
}

// Good for one parse, as pos_ and lineNo_ only move forward. The text is viewed, not copied, so it
// must outlive the parser. out is filled along the way, so a failed parse can leave it partly
// filled.
class MapParser {
 public:
  MapParser(std::string_view text, MapProgram& out) : text_(text), out_(out) {}

  int Run(std::string& error) {
    int rc = ParseAll();
    error = error_;
    return rc;
  }

 private:
  int Bad(const std::string& why) {
    error_ = "line " + std::to_string(lineNo_) + ": " + why;
    return kBadFile;
  }

  bool NextLine(std::string_view& line) {
    // A final newline adds no extra empty line: for one letter and a newline, pos_ becomes 2, the
    // size of the text, and reading stops. A last line without a newline is still returned.
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, end - pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    ++lineNo_;
    // In a file with CRLF line ends, the carriage return would otherwise stay on the end of the
    // line's value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

  int ParseHeader() {
    std::string_view line, key, rest;
    if (!NextLine(line)) return Bad("empty file");
    SplitKey(line, key, rest);
    if (key != kMapMagic) return Bad("not a compiled map");
    auto version = ParseInt(rest, 0, 1000000);
    if (!version) return Bad("bad format version");
    // Another version gets its own code, so that a caller can tell it from a malformed file.
    if (*version != kMapFormatVersion) {
      error_ = "format version " + std::to_string(*version) + " is not supported";
      return kWrongVersion;
    }
    return 0;
  }

  int ParseAll() {
    if (text_.find('\0') != std::string_view::npos) {
      error_ = "binary data in map text";
      return kBadFile;
    }
    // Set before the options are read, so that no_work_dir in the map can still override it.
    out_.options.bNoWorkDir = 1;
    if (int rc = ParseHeader()) return rc;
    std::string_view line, key, rest;
    while (NextLine(line)) {
      SplitKey(line, key, rest);
      if (key.empty() || key.front() == '#') continue;
      int rc = 0;
      // Options may stand before, between or after card blocks, and a repeated one replaces the
      // earlier value. ParseCard reads through the card's end line, so this loop goes on behind
      // the block.
      if (key == "option") rc = ParseOption(rest);
      else if (key == "input" || key == "output") rc = ParseCard(key == "input", rest);
      else if (key == "xmlcard" || key == "xmltype") out_.xmlDeclaration += std::string(line) + "\n";
      else rc = Bad("unknown statement '" + std::string(key) + "'");
      if (rc) return rc;
    }
    if (out_.cards.empty()) return Bad("map has no cards");
    return 0;
  }

  int ParseOption(std::string_view rest) {
    std::string_view key, value;
    SplitKey(rest, key, value);
    if (key == "status_frequency") {  // the engine's own, not an EXEOPTS field
      // The lower bound of 1 means a map cannot write 0; that value remains when the option is
      // left out.
      FieldRow freq{"status_frequency", 0, Width::U32, 1, UINT32_MAX, {}};
      if (!StoreField(freq, &out_.statusFrequency, value)) return Bad("bad value for option status_frequency");
      return 0;
    }
    const FieldRow* row = FindRow(std::begin(kOptionRows), std::end(kOptionRows), key);
    if (!row) return Bad("unknown option '" + std::string(key) + "'");
    if (!StoreField(*row, &out_.options, value)) return Bad("bad value for option " + std::string(key));
    return 0;
  }

  int ParseCard(bool input, std::string_view rest) {
    if (!rest.empty()) return Bad("text after card keyword");
    // Keeps inputs first in cards and makes inputCount final before the first rule is parsed,
    // since RuleSetting passes it on as the highest input number a rule may name.
    if (input && out_.OutputCount() > 0) return Bad("input card after an output card");
    // Card numbers start at 1 and are stored in 16 bits, so 65535 is the last that fits.
    if (out_.cards.size() >= 65535) return Bad("too many cards");
    MapCard card;
    int side = input ? out_.inputCount + 1 : out_.OutputCount() + 1;
    InitCard(card, input, static_cast<int>(out_.cards.size()) + 1, side);
    std::string_view line, key, value;
    for (;;) {
      if (!NextLine(line)) return Bad("card block without 'end'");
      SplitKey(line, key, value);
      if (key.empty() || key.front() == '#') continue;
      if (key == "end") break;
      if (int rc = CardSetting(card, key, value)) return rc;
    }
    if (!input && !card.hasRule) return Bad("output card without a rule");
    // The count must follow the push for an input, because OutputCount is the difference of the
    // two. Otherwise the input would count as an output and the next input card would be refused.
    out_.cards.push_back(std::move(card));
    if (input) ++out_.inputCount;
    return 0;
  }

  int CardSetting(MapCard& card, std::string_view key, std::string_view value) {
    if (key == "rule") return RuleSetting(card, value);
    if (key == "terminator") {
      auto t = DecodeValue(value);
      // The length is measured after decoding, so an escape counts as the bytes it stands for.
      if (!t || t->empty() || t->size() > 16) return Bad("bad terminator");
      card.terminator = *t;
      return 0;
    }
    if (key == "db") {
      auto t = DecodeValue(value);
      if (!t || t->find('\0') != std::string::npos) return Bad("bad database details");
      card.dbInfo = *t;
      // Set even when the text is empty, which keeps an empty db setting apart from an absent one.
      card.hasDbInfo = true;
      return 0;
    }
    if (key == "append" || key == "reuse_work") return FlagSetting(card, key, value);
    if (key == "optional") {
      FieldRow row{"optional", 0, Width::I32, 0, 1, kBool};
      // StoreField writes four bytes for this row, too many for the bool in MapCard, so the value
      // passes through a local of the right width.
      int32_t on = 0;
      if (!StoreField(row, &on, value)) return Bad("bad value for optional");
      card.optional = on != 0;
      return 0;
    }
    if (key == "retry") return RetrySetting(card, value);
    const FieldRow* row = FindRow(std::begin(kCardRows), std::end(kCardRows), key);
    if (!row) return Bad("unknown card setting '" + std::string(key) + "'");
    if (!StoreField(*row, &card.info, value)) return Bad("bad value for " + std::string(key));
    return 0;
  }

  int FlagSetting(MapCard& card, std::string_view key, std::string_view value) {
    FieldRow row{"flag", 0, Width::I32, 0, 1, kBool};
    int32_t on = 0;
    if (!StoreField(row, &on, value)) return Bad("bad value for " + std::string(key));
    uint8_t bit = key == "append" ? CARD_FLAG_APPEND : CARD_FLAG_REUSE_WORK;
    // The side is checked whatever the value is, so even "append no" is refused on an input card.
    if (bit == CARD_FLAG_APPEND && card.input) return Bad("append on an input card");
    if (bit == CARD_FLAG_REUSE_WORK && !card.input) return Bad("reuse_work on an output card");
    // Changes one bit and keeps the others, CARD_FLAG_INPUT among them.
    card.info.byCardFlags = static_cast<uint8_t>(on ? card.info.byCardFlags | bit
                                                    : card.info.byCardFlags & ~bit);
    return 0;
  }

  // "retry <count> <interval>" switches retries on with both values.
  int RetrySetting(MapCard& card, std::string_view value) {
    std::string_view count, interval;
    SplitKey(value, count, interval);
    auto c = ParseInt(count, 0, 65535);
    auto i = ParseInt(interval, 0, 65535);
    if (!c || !i) return Bad("retry takes a count and an interval");
    // The retry_count and retry_interval settings fill the same two fields but leave bRetry alone.
    card.info.bRetry = 1;
    card.info.wRetryCount = static_cast<uint16_t>(*c);
    card.info.wRetryInterval = static_cast<uint16_t>(*i);
    return 0;
  }

  int RuleSetting(MapCard& card, std::string_view value) {
    if (card.input) return Bad("rule on an input card");
    if (card.hasRule) return Bad("second rule on one output card");
    std::string why;
    // The column in why counts from the start of the rule text, not of the line. The rule must
    // still be empty here, as parsing appends arguments to it.
    if (!ParseRule(value, out_.inputCount, card.rule, why)) return Bad("rule: " + why);
    card.ruleText = std::string(value);
    card.hasRule = true;
    return 0;
  }

  std::string_view text_;
  MapProgram& out_;
  size_t pos_ = 0;
  int lineNo_ = 0;
  std::string error_;
};

}  // namespace

int ParseMap(std::string_view text, MapProgram& out, std::string& error) {
  // Drops whatever an earlier parse left in out, so cards and options of two maps cannot mix.
  out = MapProgram{};
  MapParser p(text, out);
  return p.Run(error);
}

}  // namespace qrx::coreapi
