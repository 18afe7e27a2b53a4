// The engine's character-set codes and the encodings they name: fixed codes,
// the frozen converter rows, and every row opening a transcoder.
#include <gtest/gtest.h>

#include <memory>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>

#include "converter_table.h"
#include "layer_lock.h"
#include "xml_text.h"

using namespace xmlcard;

// Several codes share one encoding, such as 1 and 11 or 9 and 15, so a name does not lead back to
// a single code. Codes without an encoding, 65535 among them, give an empty string and no error.
TEST(ConverterTable, CodesNameTheirEncodings) {
  struct Case { uint16_t code; const char* name; } cases[] = {
      {0, ""}, {1, "latin1"}, {11, "latin1"}, {2, "ibm-1047_P100-1995,swaplfnl"}, {3, "UTF-16BE"},
      {5, "SHIFT_JIS"}, {9, "UTF-16LE"}, {10, "UTF-8"}, {12, "UTF-8"}, {15, "UTF-16LE"}, {16, "UTF-32"},
      {240, ""}, {65535, ""}};
  for (const auto& c : cases) EXPECT_EQ(FindOutputEncoding(c.code), c.name) << c.code;
  EXPECT_TRUE(isDoubleByteCode(9) && isDoubleByteCode(13) && isDoubleByteCode(22));
  EXPECT_FALSE(isDoubleByteCode(5) || isDoubleByteCode(23));
}

TEST(ConverterTable, EveryNamedEncodingOpens) {
  ASSERT_TRUE(ensureLibraryStarted());
  // The fixed rows before the first converter row and the rows filled in must add up to the whole
  // table, so a missing or surplus row stops the test here.
  ASSERT_EQ(kFirstConverterRow + converterRowsFilled(), kConverterRows);
  for (uint16_t code = 1; code < kConverterRows; ++code) {
    std::string name = FindOutputEncoding(code);
    // Codes that name no encoding are allowed gaps, not failures.
    if (name.empty()) continue;
    XmlChars x(name);
    xercesc::XMLTransService::Codes rc;
    std::unique_ptr<xercesc::XMLTranscoder> t(
        xercesc::XMLPlatformUtils::fgTransService->makeNewTranscoderFor(x.get(), rc, 136));
    EXPECT_NE(t, nullptr) << code << " " << name;
  }
}
