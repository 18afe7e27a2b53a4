// Damaged cards: seed documents mutated at random (fixed seed) go through
// the layer; every run must end with a result code of the layer's table,
// and every position reported must lie inside the card.
#include <gtest/gtest.h>

#include <random>

#include "card_harness.h"
#include "independent_reader.h"

using namespace xmlcard_test;

namespace {

const char* kSeeds[] = {
    "<?xml version='1.0'?><r a='1' b=\"x&amp;y\"><c>text</c><![CDATA[<raw>]]><d/><!-- c --><?p d?></r>",
    "<!DOCTYPE r [<!ENTITY e 'val'><!ELEMENT r ANY>]><r>&e;<s>&e;&#65;</s></r>",
    "<r xmlns='urn:a' xmlns:p='urn:p'><p:x p:a='1'>\r\n</p:x></r>",
};

std::string mutate(std::string s, std::mt19937& rng) {
  static const char kPieces[][6] = {"<", ">", "&", ";", "'", "\"", "/", "]]>", "<!", "<?", "\xEF\xBB\xBF", "\xC3",
                                    "\x00", " ", "=", "&#", "<a>", "</a>", "-->"};
  int edits = 1 + int(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t at = rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:  // delete a run
        s.erase(std::min(at, s.size() - 1), 1 + rng() % 4);
        break;
      case 1: {  // insert markup
        const char* p = kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
        s.insert(at, p[0] ? std::string(p) : std::string(1, '\0'));
        break;
      }
      case 2:  // flip a byte
        if (at < s.size()) s[at] = char(s[at] ^ (1 << (rng() % 8)));
        break;
      default:  // truncate
        s.resize(at);
    }
  }
  return s;
}

bool inCard(uint32_t v, size_t size) { return v <= size; }

}  // namespace

TEST(Mutations, DamagedCardsEndWithAResultAndPositionsInsideTheCard) {
  std::mt19937 rng(20261214);
  int failures = 0, successes = 0;
  for (int round = 0; round < 400; ++round) {
    const char* seed = kSeeds[round % 3];
    Enc e = (round % 5 == 0) ? Enc::Utf16LEBom : Enc::Utf8;
    std::string card = mutate(encode(seed, e), rng);
    CardSetup setup;
    setup.base = 0;
    CardRun r = runCard(card, setup);
    int rc = r.ep.nReturn;
    EXPECT_TRUE(rc == 0 || rc == 1 || rc == 2 || (rc <= -1 && rc >= -12)) << rc;
    (rc < 0 ? failures : successes)++;
    for (const auto& ev : r.events) {
      const auto& p = ev.pos;
      for (uint32_t v : {p.tagStart, p.nameEnd, p.tagClose, p.tagContentStart, p.endTagStart, p.endTagEnd,
                         p.textStart, p.textEnd})
        ASSERT_TRUE(inCard(v, card.size())) << "round " << round << " position " << v;
      for (const auto& a : ev.attrs)
        ASSERT_TRUE(inCard(a.rawEndOfs, card.size()) && a.valueOfs <= a.rawEndOfs) << "round " << round;
    }
  }
  // The mutations reach both outcomes.
  EXPECT_GT(failures, 50);
  EXPECT_GT(successes, 10);
}
