// The alias table behind the handle and the ${NAME} resolution of texts.
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "alias_file.h"
#include "base/text.h"

#pragma GCC visibility push(default)
#include "platform/qresname.h"
#pragma GCC visibility pop

// Keeps a parsed alias file behind a handle and replaces ${NAME} references in a text with the
// alias values. Loading creates the table, an update swaps in a newly parsed set, and a resolution
// works on the set that was current when it began. Sets are const and reference-counted, so a
// resolution under way keeps its set through a swap. Beside the real text it builds a masked one
// that hides secret values. The handle must be freed once, with no other call still using it.
struct ResAliasTable {
  std::string path;
  int mode = 0;
  std::shared_mutex mu;  // resolutions share; a reload replaces `set`
  std::shared_ptr<const qrx::alias::AliasSet> set;
};

namespace {

using qrx::alias::Alias;
using qrx::alias::AliasSet;
using qrx::alias::Section;

constexpr const char* kMask = "********";

const Section* ContextSection(const AliasSet& set, const char* context) {
  if (context == nullptr || *context == '\0') return nullptr;
  auto it = set.contexts.find(context);
  if (it != set.contexts.end()) return &it->second;
  // A header may name the system file by its base name alone.
  const char* base = std::strrchr(context, '/');
  // For /etc/app.cfg this looks for app.cfg.
  it = set.contexts.find(base ? base + 1 : context);
  return it != set.contexts.end() ? &it->second : nullptr;
}

// An entry of the context hides a global one of the same name.
const Alias* Lookup(const AliasSet& set, const Section* ctx,
                    const std::string& name) {
  if (ctx != nullptr) {
    auto it = ctx->find(name);
    if (it != ctx->end()) return &it->second;
  }
  auto it = set.global.find(name);
  return it != set.global.end() ? &it->second : nullptr;
}

struct Resolved {
  std::string text;
  std::string masked;
  int references = 0;  // known aliases replaced
  int lastType = -1;
  bool unknown = false;
};

Resolved Resolve(const AliasSet& set, const char* context, const std::string& in) {
  const Section* ctx = ContextSection(set, context);
  Resolved r;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t open = in.find("${", pos);
    // Without a closing brace the rest of the text is copied as it stands.
    size_t close = open == std::string::npos ? open : in.find('}', open + 2);
    if (close == std::string::npos) {
      r.text.append(in, pos);
      r.masked.append(in, pos);
      break;
    }
    r.text.append(in, pos, open - pos);
    r.masked.append(in, pos, open - pos);
    std::string ref = in.substr(open, close + 1 - open);
    // In x${ab}y the reference has five characters, and its name is the two from offset 2. Entries
    // are stored upper-cased, hence Upper. An inserted value is not scanned again, so aliases
    // cannot loop.
    const Alias* a = Lookup(set, ctx, base::Upper(ref.substr(2, ref.size() - 3)));
    if (a == nullptr) {
      r.unknown = true;
      r.text += ref;
      r.masked += ref;
    } else {
      ++r.references;
      r.text += a->value;
      r.masked += a->secret ? kMask : a->value;
      // Aliases without a type change nothing here, so the last typed one counts.
      if (a->type >= 0) r.lastType = a->type;
    }
    pos = close + 1;
  }
  return r;
}

// Bounded copy of the unchanged text, for the failure paths.
void KeepText(const char* in, char* out, uint32_t cap) {
  // The caller may resolve in place; memmove below also covers buffers that merely overlap.
  if (out == nullptr || cap == 0 || in == out) return;
  size_t n = in ? strnlen(in, cap - 1) : 0;
  if (n) std::memmove(out, in, n);
  out[n] = '\0';
}

int Finish(uint16_t* failure, int value) {
  if (failure != nullptr) *failure = static_cast<uint16_t>(value);
  return value;
}

std::shared_ptr<const AliasSet> Snapshot(ResAliasTable* t) {
  // The lock covers the copying of the pointer, not the resolution itself.
  std::shared_lock<std::shared_mutex> lock(t->mu);
  return t->set;
}

}  // namespace

extern "C" HRESALIAS LoadResourceNameAliases(const char* path, int mode,
                                             uint16_t* report, int /*flag*/) {
  auto parsed = qrx::alias::ReadAliasFile(path ? path : "");
  if (!parsed.readable) {
    if (report) *report = RESALIAS_CANNOT_READ;
    return nullptr;
  }
  auto table = std::make_unique<ResAliasTable>();
  table->path = path;
  table->mode = mode;
  table->set = std::make_shared<const AliasSet>(std::move(parsed.set));
  if (report) *report = parsed.badLines ? RESALIAS_BAD_LINES : RESALIAS_OK;
  return table.release();
}

extern "C" int UpdateResourceAliasTable(HRESALIAS table, const char* path) {
  if (table == nullptr) return RESALIAS_CANNOT_READ;
  std::string file = path && *path ? path : table->path;
  auto parsed = qrx::alias::ReadAliasFile(file);
  // A failed read leaves the old set in place, whereas bad lines do not stop the swap.
  if (!parsed.readable) return RESALIAS_CANNOT_READ;
  // Built before the lock is taken, so resolutions wait for no more than the swap.
  auto set = std::make_shared<const AliasSet>(std::move(parsed.set));
  std::unique_lock<std::shared_mutex> lock(table->mu);
  table->set = std::move(set);
  table->path = file;
  return parsed.badLines ? RESALIAS_BAD_LINES : RESALIAS_OK;
}

extern "C" void FreeResourceAliasTable(HRESALIAS table) { delete table; }

extern "C" int ResolveCommandLineAlias(HRESALIAS table, const char* context,
                                       const char* in, char* out, char* masked,
                                       const uint32_t* size, uint16_t* type,
                                       uint16_t* failure) {
  uint32_t cap = size ? *size : 0;
  if (masked != nullptr && cap > 0) masked[0] = '\0';
  if (table == nullptr || in == nullptr || out == nullptr || cap == 0) {
    KeepText(in, out, cap);
    return Finish(failure, RESALIAS_BAD_ARGUMENT);
  }
  Resolved r = Resolve(*Snapshot(table), context, std::string(in, strnlen(in, cap)));
  // Both texts are checked, because the mask can be longer than the secret it hides.
  if (r.text.size() >= cap || r.masked.size() >= cap) {
    KeepText(in, out, cap);
    return Finish(failure, RESALIAS_TOO_LONG);
  }
  std::memcpy(out, r.text.c_str(), r.text.size() + 1);
  // With no alias replaced, masked stays the empty string set at the start.
  if (masked != nullptr && r.references > 0) {
    std::memcpy(masked, r.masked.c_str(), r.masked.size() + 1);
  }
  // The cast loses nothing, as ParseEntry refuses types above 65535. Without a typed alias the
  // caller's value stays.
  if (type != nullptr && r.lastType >= 0) *type = static_cast<uint16_t>(r.lastType);
  return Finish(failure, r.unknown ? RESALIAS_UNKNOWN_NAME : RESALIAS_OK);
}
