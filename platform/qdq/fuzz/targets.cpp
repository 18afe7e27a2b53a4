// The fuzz targets (see targets.h). Every list and block a reader hands out
// is released, so leaks show under the leak checker too.
#include "platform/qdq/fuzz/targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/qdq/blocks.h"
#include "tests/support/fuzz_scratch.h"

namespace qdqfuzz {
namespace {

std::string gPath;

void WriteInput(const uint8_t* data, size_t size) {
  std::ofstream out(gPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

int Open() {
  int fd = 0;
  return DBOpenFile(gPath.c_str(), 1, &fd) == 0 ? fd : 0;
}

// Runs a block producer with a fresh descriptor and releases the block.
template <typename F>
void WithFile(F f) {
  int fd = Open();
  if (!fd) return;
  char* block = nullptr;
  int size = 0;
  f(&fd, &size, &block);
  std::free(block);
  DBCloseFile(&fd);
}

// The list reader (both run flags) and the three look-ups of one form.
void RunForm(const uint8_t* data, size_t size, qdq::Form form) {
  WriteInput(data, size);
  const qdq::FormReaders& r = qdq::ReadersOf(form);
  const char* path = gPath.c_str();
  for (int runFlag : {0, 1}) {
    int fd = Open();
    if (!fd) return;
    qdq::ModelLists l;
    r.list(path, &fd, &l.queries, &l.databases, &l.keys, &l.columns, &l.variables, &l.typeTrees,
           runFlag);
    DBCloseFile(&fd);
  }
  WithFile([&](int* fd, int* sz, char** b) {
    r.query(path, fd, "Q1", nullptr, nullptr, nullptr, 0, 0, sz, b);
  });
  WithFile([&](int* fd, int* sz, char** b) {
    r.query(path, fd, "Q1", "MYDB", "x", nullptr, 0, 0, sz, b);
  });
  WithFile([&](int* fd, int* sz, char** b) {
    char name[256] = "scott.\"Orders\"";
    r.table(path, fd, "MYDB", name, nullptr, nullptr, 0, 0, sz, b);
  });
  WithFile([&](int* fd, int* sz, char** b) { r.info(path, fd, "MYDB", nullptr, sz, b); });
}

}  // namespace

void Binary(const uint8_t* data, size_t size) { RunForm(data, size, qdq::Form::Binary); }
void Keyword(const uint8_t* data, size_t size) { RunForm(data, size, qdq::Form::Keyword); }
void Tagged(const uint8_t* data, size_t size) { RunForm(data, size, qdq::Form::Tagged); }
void Xml(const uint8_t* data, size_t size) { RunForm(data, size, qdq::Form::Xml); }

Target Find(const std::string& name) {
  if (name == "binary") return Binary;
  if (name == "keyword") return Keyword;
  if (name == "tagged") return Tagged;
  if (name == "xml") return Xml;
  return nullptr;
}

void Setup(const std::string& schemaPath) {
  if (!gPath.empty()) return;
  // Under $TMPDIR, removed with all it holds when the process ends.
  const std::string dir = qrx::test::FuzzScratchDir("qdqfuzz");
  gPath = dir + "/input.qdq";
  std::string home = dir + "/home";
  std::string src = home + "/src";
  mkdir(home.c_str(), 0700);
  mkdir(src.c_str(), 0700);
  std::ifstream in(schemaPath, std::ios::binary);
  std::ofstream(src + "/qdq.xsd", std::ios::binary) << in.rdbuf();
  setenv("QRX_HOME_DIR", home.c_str(), 1);
  initializeQDQXML();
}

}  // namespace qdqfuzz
