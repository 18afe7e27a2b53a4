// Card overrides and echo data: kinds, card numbers, every modifier's field
// in the override record, sources and targets, echo items and their order.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/tavradpt.h"
#include "runtime/commandrun/tests/parser_fixture.h"

using commandrun::test::Parsed;

namespace {

// Copies the raw override bytes into a typed block, since casting the byte array could break
// alignment and aliasing rules. The result is a snapshot: changing it does not change the card.
// `abyOverride` must hold at least `sizeof(CardOverrideBlock)` bytes.
CardOverrideBlock Block(const CARDINFO& c) {
  CardOverrideBlock b;
  std::memcpy(&b, c.abyOverride, sizeof b);
  return b;
}

// The digits end the adapter name and give the card number, so `-IAEMAIL1 box` is the email
// adapter on card 1, while `-IA1 app` with no name stays a plain application. Kind letters match
// in either case.
TEST(CardOverrideKinds, KindLetterSetsAdapterTypeAndResource) {
  struct {
    const char* text;
    int type;
    const char* resource;
    bool input;
  } cases[] = {
      {"/d/m -IF1 'a b.txt'", ADAPTER_FILE, "a b.txt", true},
      {"/d/m -if1 in.txt", ADAPTER_FILE, "in.txt", true},
      {"/d/m -OD2 'dsn=x'", ADAPTER_DATABASE, "dsn=x", false},
      {"/d/m -IA1 app", ADAPTER_APPLICATION, "app", true},
      {"/d/m -IAEMAIL1 box", ADPT_TYPE_EMAIL, "box", true},
      {"/d/m -OA'socket'3 host:1", ADPT_TYPE_SOCKET, "host:1", false},
      {"/d/m -IMSOCKET1 host:2", ADPT_TYPE_SOCKET, "host:2", true},
      {"/d/m -IAFILE1 f", ADAPTER_FILE, "f", true},
      {"/d/m -IH1 2.0.10", ADAPTER_HANDLE, "2.0.10", true},
      {"/d/m -IF1 -OF1 out", ADAPTER_FILE, "", true},   // '-': the map's own source
      {"/d/m -IF1", ADAPTER_FILE, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p(c.text);
    ASSERT_EQ(p.error(), 0);
    // At least one, not exactly one: the row with `-IF1 -OF1 out` yields two overrides, and only
    // the first is checked.
    ASSERT_GE(p.map().nOverrides, 1);
    const CARDINFO& o = p.ovr(0);
    EXPECT_EQ(o.wAdapterType, c.type);
    EXPECT_STREQ(o.szResource, c.resource);
    EXPECT_EQ((o.byCardFlags & CARD_FLAG_INPUT) != 0, c.input);
  }
}

TEST(CardOverrideModifiers, EachModifierSetsItsFieldAndMask) {
  // Modifiers run together without separators, so digits belong to the letter before them: in the
  // first override `F20` gives fetch unit 20 and the `U` after it clears `bIntegral`.
  Parsed p("/d/m -IF12PBEAAFF20U in -OF2+BR3:10 out -OF3R3X o3 -IF4!U i4 -IF5W!WX0 i5"
           " -IF6X!W i6 -IF7EN i7");
  ASSERT_EQ(p.error(), 0);
  ASSERT_EQ(p.map().nOverrides, 7);

  const CARDINFO& a = p.ovr(0);
  EXPECT_EQ(a.wCardNumber, 12);
  EXPECT_EQ(a.wScopeSetting, 2);
  EXPECT_EQ(a.byOverrideE, 1);
  EXPECT_EQ(a.bIgnoreWarnings, 1);
  EXPECT_EQ(a.dwFetchUnit, 20);
  EXPECT_EQ(a.bIntegral, 0);
  // Comparing the whole mask also catches a bit set for a setting that was not given.
  EXPECT_EQ(a.wOverrideMask, CARD_OVR_SCOPE | CARD_OVR_E | CARD_OVR_WARNINGS | CARD_OVR_FETCH |
                                 CARD_OVR_MODE);

  const CARDINFO& b = p.ovr(1);
  EXPECT_EQ(b.byCardFlags, CARD_FLAG_APPEND);
  EXPECT_EQ(Block(b).bRollback, 1u);
  EXPECT_EQ(Block(b).nRetryCount, 3);
  EXPECT_EQ(Block(b).nRetryInterval, 10);
  // The `+` shows up here and in `byCardFlags`, not as a bit of `wOverrideMask`.
  EXPECT_EQ(Block(b).bCardFlagsGiven, 1);
  EXPECT_EQ(b.wOverrideMask, CARD_OVR_ROLLBACK | CARD_OVR_RETRY);

  const CARDINFO& c = p.ovr(2);   // R without ':' swallows the X
  EXPECT_EQ(Block(c).nRetryCount, 3);
  EXPECT_EQ(Block(c).nRetryInterval, 0);
  EXPECT_EQ(Block(c).wDeleteMode, 0);
  EXPECT_EQ(c.wOverrideMask, CARD_OVR_RETRY);

  EXPECT_EQ(p.ovr(3).bIntegral, 1);

  const CARDINFO& e = p.ovr(4);   // ! before W after W and X0
  EXPECT_EQ(e.byCardFlags & CARD_FLAG_REUSE_WORK, 0);
  // `X0` gives 2 and a plain `X` gives 1, so 0 is left to mean that no `X` was given.
  EXPECT_EQ(Block(e).wDeleteMode, 2);
  EXPECT_EQ(e.wOverrideMask, CARD_OVR_ONSUCCESS);

  const CARDINFO& f = p.ovr(5);
  EXPECT_EQ(f.byCardFlags, CARD_FLAG_INPUT);
  EXPECT_EQ(Block(f).wDeleteMode, 1);
  EXPECT_EQ(Block(f).bCardFlagsGiven, 1);

  EXPECT_EQ(p.ovr(6).byOverrideE, 0);
  // `EN` stores 0, the same value as an untouched field; only the mask bit shows that it was
  // given.
  EXPECT_EQ(p.ovr(6).wOverrideMask, CARD_OVR_E);
}

// A relative path such as `bk` sets `bBackupMapDir`, an absolute one such as `/tmp/bk` does not.
// The `1` in `K1+` clears `bBackupAlways` and the `+` sets append.
TEST(CardOverrideModifiers, BackupSettings) {
  struct {
    const char* text;
    int on, always, append, mapDir, unique;
    const char* path;
  } cases[] = {
      {"/d/m -OF1K out", 0, 1, 0, 0, 0, ""},
      {"/d/m -OF1K1+'bk' out", 1, 0, 1, 1, 0, "bk"},
      {"/d/m -OF1Ku out", 1, 1, 0, 1, 1, ""},
      {"/d/m -OF1K'/tmp/bk' out", 1, 1, 0, 0, 0, "/tmp/bk"},
      {"/d/m -OF1!K out", 0, 0, 0, 0, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p(c.text);
    ASSERT_EQ(p.error(), 0);
    const CARDINFO& o = p.ovr(0);
    EXPECT_EQ(o.bBackup, c.on);
    EXPECT_EQ(o.bBackupAlways, c.always);
    EXPECT_EQ(o.bBackupAppend, c.append);
    EXPECT_EQ(o.bBackupMapDir, c.mapDir);
    EXPECT_EQ(o.bBackupUnique, c.unique);
    EXPECT_STREQ(o.szBackupPath, c.path);
    // The bit is set in every row, even where `bBackup` stays 0, so `!K` counts as a given
    // setting.
    EXPECT_EQ(o.wOverrideMask, CARD_OVR_BACKUP);
    EXPECT_STREQ(p.ovr(0).szResource, "out");
  }
}

TEST(CardOverrideEcho, InputDataCopiedOrTakenInPlace) {
  // `S3` takes exactly three bytes, `abc`, and parsing resumes at `def`, which becomes a second
  // map. `S0` takes none.
  Parsed p("/d/m -IE1 'a b' -IE2S0 -IE3X '' -IE4S3 abcdef");
  ASSERT_EQ(p.error(), 0);
  ASSERT_EQ(p.maps(), 2) << "the bytes after the sized data are the next argument";
  EXPECT_NE(std::string(p.map(1).szMapPath).find("/def.qmc"), std::string::npos);
  ASSERT_EQ(p.map().nEcho, 4);
  EXPECT_EQ(std::string(p.echo(0).lpData, p.echo(0).dwSize), "a b");
  EXPECT_EQ(p.echo(0).bNotOwned, 0);
  EXPECT_EQ(p.echo(1).dwSize, 0u);
  EXPECT_EQ(p.echo(2).bNoReturn, 1);
  EXPECT_EQ(p.echo(2).dwSize, 0u);
  EXPECT_EQ(std::string(p.echo(3).lpData, p.echo(3).dwSize), "abc");
  // Sized data is used where it lies in the argument text, so that text must outlive the entry and
  // the entry must not free it.
  EXPECT_EQ(p.echo(3).bNotOwned, 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p.echo(i).bInput, 1);
    EXPECT_EQ(p.echo(i).wCard, i + 1);
    EXPECT_STREQ(p.ovr(i).szResource, ECHO_PLACEHOLDER);
    EXPECT_EQ(p.ovr(i).wAdapterType, ADAPTER_ECHO);
  }
  // The data never reaches the normalised text the logs show.
  EXPECT_EQ(p.args().find("a b"), std::string::npos);
  // Size modifiers stay in the text while the data after them is replaced.
  EXPECT_EQ(p.args(), "/d/m.qmc -IE1 " ECHO_PLACEHOLDER " -IE2S0 " ECHO_PLACEHOLDER
                      " -IE3X " ECHO_PLACEHOLDER " -IE4S3 " ECHO_PLACEHOLDER);
}

TEST(CardOverrideEcho, SizedDataMayHoldAnyByteWithinTheStatedLength) {
  // An array, not a pointer, so that `sizeof` counts past the embedded NUL; the 1 subtracted is
  // the closing terminator.
  const char text[] = "/d/m -IE1S3 a\0c -OE1S";
  Parsed p(text, sizeof text - 1);
  ASSERT_EQ(p.error(), 0);
  ASSERT_EQ(p.map().nEcho, 2);
  EXPECT_EQ(std::string(p.echo(0).lpData, 3), std::string("a\0c", 3));
  EXPECT_EQ(p.echo(1).bInput, 0);
  EXPECT_EQ(p.echo(1).bSizePrefix, 1);

  // Without a stated length the text ends at its NUL: the size runs past it.
  Parsed cut(text);
  // Only the single byte `a` is left where `S3` asks for three.
  EXPECT_EQ(cut.error(), 66);
}

TEST(CardOverrideEcho, OutputItemsAndWhetherOutputIsWanted) {
  Parsed p("/d/m -OE1S -OE2X -OE3");
  ASSERT_EQ(p.error(), 0);
  ASSERT_EQ(p.map().nEcho, 3);
  EXPECT_EQ(p.echo(0).bSizePrefix, 1);
  EXPECT_EQ(p.echo(1).bNoReturn, 1);
  EXPECT_EQ(p.echo(2).bSizePrefix, 0);
  // One output without `X` is enough; with `X` on the only output the flag stays 0.
  EXPECT_EQ(p.map().bEchoOutWanted, 1);
  Parsed none("/d/m -OE2X");
  EXPECT_EQ(none.map().bEchoOutWanted, 0);
}

TEST(CardOverrideEdit, FirstEditDropsEarlierOverridesOfTheMap) {
  Parsed p("/d/m -IF1 a -IE2 data -EIF2 b -EOF1 c");
  ASSERT_EQ(p.error(), 0);
  EXPECT_EQ(p.map().bEditCards, 1);
  ASSERT_EQ(p.map().nOverrides, 2);
  // Echo data has to go along with its override, or `data` would remain for a card no longer
  // overridden.
  EXPECT_EQ(p.map().nEcho, 0);
  EXPECT_EQ(p.ovr(0).wCardNumber, 2);
  EXPECT_STREQ(p.ovr(0).szResource, "b");
  EXPECT_STREQ(p.ovr(1).szResource, "c");
}

// With two inputs among four cards, the order is input 1, input 2, output 1. The second entry for
// input 2 and output 5, which is past the two outputs, match no free card and go last in their
// original order.
TEST(CardOverrideEcho, SortPutsItemsInCardOrder) {
  MAPSTORUN m{};
  m.optBlock.dwCardCount = 4;
  m.nInputCards = 2;
  EchoEntry items[5] = {};
  int layout[5][2] = {{0, 1}, {1, 2}, {1, 2}, {0, 5}, {1, 1}};   // {input, card}
  for (int i = 0; i < 5; ++i) {
    items[i].bInput = layout[i][0];
    items[i].wCard = static_cast<uint16_t>(layout[i][1]);
    items[i].dwSize = static_cast<uint64_t>(i);   // the original position
  }
  // The sort works in place on this local array, so the record must not free it.
  m.lpEcho = items;
  m.nEcho = 5;
  ASSERT_EQ(SortEchoData(&m), 1);
  uint64_t order[5];
  for (int i = 0; i < 5; ++i) order[i] = items[i].dwSize;
  EXPECT_EQ(std::vector<uint64_t>(order, order + 5), (std::vector<uint64_t>{4, 1, 0, 2, 3}));
}

}  // namespace
