// Object text throughput: an object holding 2,000 numbers and 2,000 escaped
// strings goes text -> object (AdpProcessStream) and object -> text
// (AdpProcessObject). The baseline is the same bytes written to and read
// back from a plain CVpiStream in the same run. Prints min/median/max over
// repetitions and the ratios of the medians.
#include "bench/benchargs.h"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/oci/session.h"
#include "platform/oci_test.h"
#include "adapters/tavradp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
  double min, median, max;
};

// Takes the vector by value, so sorting leaves the caller's samples alone. It must not be empty,
// which main ensures by running at least one repetition. The median is the element at size/2:
// index 10 of 21 samples, and the upper of the two middle ones for an even count.
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// mb is in millions of bytes and the times are in milliseconds, hence the division by 1000: 0.2 MB
// at a median of 4 ms prints as 50.0 MB/s.
void Print(const char* what, const Stats& s, double mb) {
  printf("%-28s min %8.3f ms  median %8.3f ms  max %8.3f ms  (%.1f MB/s at median)\n", what,
         s.min, s.median, s.max, mb / (s.median / 1000.0));
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: objecttext_bench [repetitions=21]\n"
    "\n"
    "Object text throughput: an object holding 2,000 numbers and 2,000 escaped\n"
    "strings goes text -> object (AdpProcessStream) and object -> text\n"
    "(AdpProcessObject). The baseline is the same bytes written to and read\n"
    "back from a plain CVpiStream in the same run. Prints min/median/max over\n"
    "repetitions and the ratios of the medians.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  int reps = argc > 1 ? atoi(argv[1]) : 21;
  if (reps < 1) reps = 1;  // a median needs one repetition at least
  char dir[] = "/tmp/objtextbenchXXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string decl = std::string(dir) + "/db.decl";
  FILE* f = fopen(decl.c_str(), "w");
  fputs("database B store=b.sqlite\nuser U p\n"
        "type U.NUMS table of number(12,3)\n"
        "type U.TEXTS table of varchar2(200)\n"
        "type U.BIG object NAME varchar2(100), NUMS NUMS, TEXTS TEXTS\n", f);
  fclose(f);
  // Set before c.Open, which logs in to the database B as the user U that these declarations name.
  setenv("QRX_OCI_DECLARATIONS", decl.c_str(), 1);
  ocitest::Conn c;
  if (c.Open("B", "U", "p") != 0) return 1;
  OCIType* big = c.Type("U", "BIG");
  DBConnectContext ctx{};
  ctx.handles[4] = c.svc;
  int st = 0;
  Column_Def* defs = BuildTypeDef("U.BIG", "ORACLE", &ctx, &st, 2);

  // Attributes are parted by a bar, each table stands in square brackets, and an exclamation mark
  // escapes the character after it.
  std::string text = "the name!|with escapes|[";
  // The part after the point is i % 1000, at most three digits, so it fits the scale of
  // number(12,3): i = 1999 gives 13993.999.
  for (int i = 0; i < 2000; ++i) text += (i ? "|" : "") + std::to_string(i * 7) + "." + std::to_string(i % 1000);
  text += "]|[";
  for (int i = 0; i < 2000; ++i) text += std::string(i ? "|" : "") + "item " + std::to_string(i) + " a!]b!|c!!d plain text";
  text += "]";
  double mb = text.size() / 1e6;

  TAVRADP* in = nullptr;
  TAVRADP* out = nullptr;
  adpCreateContext(&in, nullptr, nullptr);
  adpCreateContext(&out, nullptr, nullptr);
  std::vector<double> base, read, write;
  std::string check;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    {
      // The stream and the copy live in a block of their own, so freeing them counts in the
      // baseline too, as does the comparison.
      CVpiStream s;
      s.Write(text.data(), text.size());
      s.Seek(0, 0);
      std::string copy(text.size(), '\0');
      s.Read(copy.data(), copy.size());
      if (copy != text) return 1;
    }
    auto t1 = Clock::now();
    // Filling the stream falls after t1, so the text -> object time includes one stream write.
    CVpiStream s;
    s.Write(text.data(), text.size());
    s.Seek(0, 0);
    void* obj = nullptr;
    short* ind = nullptr;
    short nullInd = 0;
    // Both calls work on d, so defs keeps the head of the list for FreeColumnDefs.
    Column_Def* d = defs;
    AdpProcessStream(in, nullptr, s, d, c.env, c.err, c.svc, obj, ind, nullInd, big);
    auto t2 = Clock::now();
    CVpiStream o;
    d = defs;
    // ind was set by the read above; its first element is the null indicator of the object as a
    // whole.
    AdpProcessObject(out, nullptr, o, d, c.env, c.err, c.svc, obj, ind, ind[0], big);
    auto t3 = Clock::now();
    // Runs after t3, so the copy is not timed.
    if (r == 0) {
      check.resize(static_cast<size_t>(o.GetSize()));
      o.Seek(0, 0);
      o.Read(check.data(), check.size());
    }
    base.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    read.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    write.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  printf("object text of %zu bytes (2,000 numbers, 2,000 escaped strings), %d repetitions\n",
         text.size(), reps);
  Stats b = Summarise(base), rd = Summarise(read), wr = Summarise(write);
  Print("baseline: stream copy", b, mb);
  Print("text -> object", rd, mb);
  Print("object -> text", wr, mb);
  printf("ratio to baseline (median): read %.1fx, write %.1fx; round trip text %s\n",
         rd.median / b.median, wr.median / b.median, check.size() > 0 ? "produced" : "missing");
  adpDestroyContext(in, nullptr);
  adpDestroyContext(out, nullptr);
  FreeColumnDefs(defs);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
