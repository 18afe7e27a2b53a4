// libFuzzer target: the object text reader on declared types that nest
// collections in collections and objects in collections. The first byte of
// an input picks the payload type, the rest is the object text. A text the
// reader takes is written out again, read back and written once more: the
// two written texts must be equal (what the writer produces, the reader
// must take back unchanged; the one exception is a number too wide for its
// column, see below). Crashes, hangs, leaks and undefined behaviour are the
// sanitizers' to report.
//
// Built with clang (-fsanitize=fuzzer,address,undefined) next to the build's
// Oracle client stand-in, platform library and database utility; see
// CMakeLists.txt in the folder above and objtext_fuzz_smoke.sh.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/oci/session.h"
#include "adapters/tavradp.h"

namespace {

const char kDeclarations[] =
    "database FUZZ store=fuzz.sqlite default\n"
    "user SCOTT tiger\n"
    "type SCOTT.NUMS varray(10) of number\n"
    "type SCOTT.NUMSS varray(5) of NUMS\n"
    "type SCOTT.GRIDS table of NUMSS\n"
    "type SCOTT.ADDR object STREET varchar2(40), ZIP number(5)\n"
    "type SCOTT.ADDRS table of ADDR\n"
    "type SCOTT.NEST object NAME varchar2(20), B number, C number, D number, GRID NUMSS,"
    " CUBE GRIDS, WHERE ADDR\n"
    "type SCOTT.TAGGED object LABEL varchar2(10), TAGS NUMS, PLACES ADDRS, DATA raw(16)\n"
    "type SCOTT.TAGGEDS table of TAGGED\n"
    "type SCOTT.DEEP object ID number(9), ITEMS TAGGEDS, GRID NUMSS, NOTE varchar2(8)\n";

struct Root {
  const char* type;  // the name the database utility describes
  const char* name;  // the type's name without its schema
  Column_Def* defs = nullptr;
  OCIType* tdo = nullptr;
};

Root gRoots[] = {{"SCOTT.NEST", "NEST"}, {"SCOTT.NUMSS", "NUMSS"}, {"SCOTT.DEEP", "DEEP"},
                 {"SCOTT.GRIDS", "GRIDS"}};

struct State {
  ocitest::Conn conn;
  CVpiTrace trace;  // never opened: trace lines go nowhere
  TAVRADP* reader = nullptr;
  TAVRADP* again = nullptr;
  TAVRADP* writer = nullptr;
  std::string dir;
};

State* gState = nullptr;

// The session is still open at exit: its store's journal files go too.
void RemoveFolder() {
  if (!gState) return;
  for (const char* f : {"fuzz.sqlite", "fuzz.sqlite-wal", "fuzz.sqlite-shm", "fuzz.sqlite-journal",
                        "fuzz.decl"})
    unlink((gState->dir + "/" + f).c_str());
  rmdir(gState->dir.c_str());
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "objtext_fuzz: %s\n", what);
  std::abort();
}

// Reads text as the root's type with ctx; the object stays the context's.
int Read(TAVRADP* ctx, Root& r, const std::string& text, void** obj, short** ind) {
  CVpiStream s;
  s.Write(text.data(), text.size());
  s.Seek(0, 0);
  Column_Def* defs = r.defs;
  short nullInd = 0;
  int pending = -1;
  *obj = nullptr;
  *ind = nullptr;
  return adpProcessStream(ctx, &gState->trace, &s, &defs, gState->conn.env, gState->conn.err,
                          gState->conn.svc, obj, ind, &nullInd, r.tdo, &pending);
}

std::string Write(Root& r, void* obj, short* ind) {
  CVpiStream s;
  Column_Def* defs = r.defs;
  int rc = adpProcessObject(gState->writer, &gState->trace, &s, &defs, gState->conn.env,
                            gState->conn.err, gState->conn.svc, obj, ind, ind ? ind[0] : 0, r.tdo);
  if (rc != 0) Die("an object the reader made could not be written");
  std::string out(static_cast<size_t>(s.GetSize()), '\0');
  s.Seek(0, 0);
  s.Read(out.data(), out.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gState = new State;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/objtext_fuzz.XXXXXX";
  if (!mkdtemp(pattern.data())) Die("no temporary folder");
  gState->dir = pattern;
  std::atexit(RemoveFolder);
  std::string decl = gState->dir + "/fuzz.decl";
  FILE* f = std::fopen(decl.c_str(), "w");
  if (!f) Die("declarations not written");
  std::fputs(kDeclarations, f);
  std::fclose(f);
  setenv("QRX_OCI_DECLARATIONS", decl.c_str(), 1);
  if (gState->conn.Open("", "SCOTT", "tiger") != 0) Die("no session");
  DBConnectContext handles{};
  handles.handles[0] = gState->conn.env;
  handles.handles[1] = gState->conn.err;
  handles.handles[4] = gState->conn.svc;
  for (Root& r : gRoots) {
    int status = -1;
    r.defs = BuildTypeDef(r.type, "ORACLE", &handles, &status, 2);
    r.tdo = gState->conn.Type("SCOTT", r.name);
    if (!r.defs || status != 0 || !r.tdo) Die("a declared type is not described");
  }
  if (adpCreateContext(&gState->reader, &gState->trace, nullptr) != 0 ||
      adpCreateContext(&gState->again, &gState->trace, nullptr) != 0 ||
      adpCreateContext(&gState->writer, &gState->trace, nullptr) != 0)
    Die("no converter context");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Root& root = gRoots[data[0] % (sizeof gRoots / sizeof gRoots[0])];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  void* obj = nullptr;
  short* ind = nullptr;
  if (Read(gState->reader, root, text, &obj, &ind) != 0) return 0;
  std::string first = Write(root, obj, ind);
  if (Read(gState->again, root, first, &obj, &ind) != 0) {
    // A number wider than its column's precision is written as "#" marks,
    // as the format model has no room for it; the database refuses such a
    // value when it is stored, so it never comes back from a queue.
    if (first.find('#') != std::string::npos) return 0;
    std::fprintf(stderr, "written text [%s] is not read back\n", first.c_str());
    Die("the writer's text is refused by the reader");
  }
  std::string second = Write(root, obj, ind);
  if (second != first) {
    std::fprintf(stderr, "first [%s]\nsecond [%s]\n", first.c_str(), second.c_str());
    Die("a written text changes when read back");
  }
  return 0;
}
