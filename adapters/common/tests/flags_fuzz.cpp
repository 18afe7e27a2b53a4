// A small mutation driver over the option engine: random option texts built
// from the tokens that steer it (glued sub-options, prefixes, quotes, XML
// elements, echo options, NUL bytes) go through splitting, matching, storing,
// listing, rebuilding and secret masking. Run it in the sanitizer build; the
// test suite gives it a short fixed budget.
//   adptflags_fuzz [iterations] [seed]
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "adapters/common/flags.h"
#include "adapters/common/flags_internal.h"
#include "base/secrets.h"
#include "adapters/email/option_tables.h"

namespace {

const char* const kTokens[] = {"-t", "-TE+", "-trace", "-debug", "-v", "-verbose", "-st", "-name",
                               "-nm", "-server", "-svr", "-to", "-addr", "-ad", "-level", "-pre~~~",
                               "-prefix", "-echo ", "-pass", "-p", "-", "--", "x", "mail.local",
                               "\"", "'", "\"\"", "<trace/>", "<server>", "</server>", "<to>",
                               "</to>", "<", ">", "/>", " ", "  ", "\t", "\n", "#", "@"};

std::string RandomText(std::mt19937& rng) {
  std::string text;
  const int pieces = static_cast<int>(rng() % 40);
  for (int i = 0; i < pieces; ++i) {
    switch (rng() % 4) {
      case 0: text += static_cast<char>(rng() % 256); break;
      case 1: text += std::string(static_cast<size_t>(rng() % 300), 'a' + static_cast<char>(rng() % 26)); break;
      default: text += kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])]; break;
    }
    if (rng() % 2) text += ' ';
  }
  return text;
}

void OneCase(std::mt19937& rng) {
  AdapterInstance inst{};
  MailApplication app{};
  MailSubTables subs(&inst, app);
  const FlagKeyword levels[] = {{"low", 1}, {"high", 2}, {nullptr, 0}};
  int32_t level = 0;
  char* heap = nullptr;
  char prefix[16] = "";
  char words[64] = "";
  void* many = nullptr;   // grows: an unlimited option of heap texts
  int32_t* manyLengths = nullptr;
  std::vector<FlagDef> rows = HeadRows(&inst, subs);
  Append(rows, MessageRows(&inst));
  Append(rows, GroupRows(app, subs));
  Append(rows, {FlagRow("-level", nullptr, nullptr, -2, &level), FlagRow("-heap", nullptr, nullptr, -1, &heap),
                FlagRow("-pre~~~", nullptr, nullptr, sizeof prefix, prefix),
                FlagRow("-many", "-m", nullptr, -1, nullptr, 0),
                FlagRow(FLAG_CATCHALL, nullptr, nullptr, sizeof words, words), FlagEnd()});
  rows[rows.size() - 6].keywords = levels;
  FlagDef& unlimited = rows[rows.size() - 3];
  unlimited.valuesOut = &many;
  unlimited.lengthsOut = &manyLengths;

  for (int pass = 0; pass < 3; ++pass) {
    std::string text = RandomText(rng);
    const bool binary = rng() % 4 == 0;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    const int flags = (pass == 0 ? DOFLAGS_RESET : 0) | static_cast<int>(rng() % 16) | (binary ? DOFLAGS_BINARY : 0);
    DoFlagsEx(buf.data(), binary ? static_cast<int>(text.size()) : -1, 1, rows.data(), flags);
    (void)FlagsListSet(rows.data(), rng() % 2, flags);
    char rebuilt[512];
    DoFlagsEx(rebuilt, static_cast<int>(rng() % sizeof rebuilt) + 1, 0, rows.data(), flags);
    std::string xml = text;
    std::vector<char*> argv(FLAGS_MAX_ARGS + 1);
    MakeArgV_XML(xml.data(), argv.data(), FLAGS_MAX_ARGS);
    (void)base::MaskSecrets(text.c_str());
  }
  free(GenerateHelpText(rows.data()));
  for (int i = 0; i < unlimited.count; ++i) free(static_cast<char**>(many)[i]);
  free(many);
  free(manyLengths);
  free(inst.text);
  free(inst.echo);
  free(heap);
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? atol(argv[1]) : 2000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(atol(argv[2])) : 1;
  std::mt19937 rng(seed);
  for (long i = 0; i < iterations; ++i) OneCase(rng);
  printf("adptflags_fuzz: %ld cases, seed %u\n", iterations, seed);
  return 0;
}
