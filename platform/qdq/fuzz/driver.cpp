// A small fuzz driver for compilers without libFuzzer: mutates the seed
// files (the four forms of the test query file, plus any files given) for a
// fixed number of rounds and runs the targets on each input. Deterministic
// for a given seed, so a failure can be replayed.
//   qdq_fuzz TARGET|all ROUNDS [SEED] [files...]
//   qdq_fuzz --write-corpus DIR     (the seeds, for libFuzzer runs)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/qdq/fuzz/targets.h"
#include "tests/support/qdq/fixtures.h"

namespace {

struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t Below(size_t n) { return n ? static_cast<size_t>(Next() % n) : 0; }
};

// Tokens the readers act on, and numbers at the edges of their fields.
const char* const kTokens[] = {"<",        "</",       ">",          "\n",      "\r\n",
                               "[",        "]",        "=",          "&amp;",   "&",
                               "#",        "\"",       "9999999",    "0000000", "99999",
                               "<SQLStmt>", "</SQLStmt>", "[DATABASE ", "[QUERY ", "QUERYSIZE=",
                               "<!DOCTYPE x [<!ENTITY e \"v\">]>", "TavrQueries", ""};

std::string Mutate(std::string s, Rng& r) {
  int rounds = 1 + static_cast<int>(r.Below(4));
  for (int i = 0; i < rounds; ++i) {
    size_t at = r.Below(s.size() + 1);
    switch (r.Below(6)) {
      case 0:
        if (!s.empty()) s[r.Below(s.size())] ^= static_cast<char>(1u << r.Below(8));
        break;
      case 1: s.insert(at, 1, static_cast<char>(r.Below(256))); break;
      case 2: s.erase(at, r.Below(16)); break;
      case 3: {
        const char* t = kTokens[r.Below(sizeof kTokens / sizeof kTokens[0])];
        s.insert(at, *t ? std::string(t) : std::string(1, '\0'));
        break;
      }
      case 4: s.insert(at, s.substr(r.Below(s.size() + 1), r.Below(64))); break;
      case 5: s.resize(r.Below(s.size() + 1)); break;
    }
  }
  return s;
}

std::vector<std::string> Seeds() {
  qdqtest::Fixture f;
  qdqtest::Fixture g;
  g.sql = "SELECT 1";
  g.password = "";
  g.keys = "A";
  return {qdqtest::XmlForm(f),     qdqtest::TaggedForm(f), qdqtest::KeywordForm(f),
          qdqtest::BinaryForm(f),  qdqtest::TaggedForm(g), qdqtest::KeywordForm(g),
          qdqtest::BinaryForm(g)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-corpus") {
    int n = 0;
    for (const std::string& s : Seeds())
      std::ofstream(std::string(argv[2]) + "/seed" + std::to_string(n++), std::ios::binary) << s;
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET|all ROUNDS [SEED] [files...]\n", argv[0]);
    return 2;
  }
  qdqfuzz::Setup(QDQ_SCHEMA);
  std::vector<std::string> names;
  if (std::string(argv[1]) == "all")
    names = {"binary", "keyword", "tagged", "xml"};
  else
    names = {argv[1]};
  long rounds = std::atol(argv[2]);
  Rng rng{argc > 3 ? std::strtoull(argv[3], nullptr, 10) | 1 : 0x9e3779b97f4a7c15ull};
  std::vector<std::string> seeds = Seeds();
  for (int i = 4; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    seeds.push_back(ss.str());
  }
  for (const std::string& name : names) {
    qdqfuzz::Target target = qdqfuzz::Find(name);
    if (!target) {
      std::fprintf(stderr, "unknown target %s\n", name.c_str());
      return 2;
    }
    for (const std::string& s : seeds)
      target(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    for (long i = 0; i < rounds; ++i) {
      std::string input = Mutate(seeds[rng.Below(seeds.size())], rng);
      target(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::printf("%s: %zu seeds and %ld mutated inputs ran clean\n", name.c_str(), seeds.size(),
                rounds);
  }
  return 0;
}
