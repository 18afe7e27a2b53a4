// Expat reading cards in encodings it does not know itself: ICU's converter
// for the encoding is handed to expat through its unknown-encoding handler,
// each lead byte's sequence length found by trying bytes. Shared by the
// tables that compare the layer with expat (positions, values).
#pragma once

#include <expat.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <cstdint>

namespace xmlcard_test {

// Set per parser with XML_SetUnknownEncodingHandler(p, ExpatIcu::handler, &icu);
// the object outlives the parser.
struct ExpatIcu {
  UConverter* cnv = nullptr;
  int lengths[256] = {};
  ExpatIcu() = default;
  ExpatIcu(const ExpatIcu&) = delete;
  ExpatIcu& operator=(const ExpatIcu&) = delete;
  ~ExpatIcu() {
    if (cnv) ucnv_close(cnv);
  }

  // Decodes `n` bytes to UTF-16 with no substitution; the count of units, or
  // -1 when they are no whole character sequence.
  static int32_t decode(UConverter* cnv, const char* s, int32_t n, UChar* out, int32_t cap) {
    UErrorCode st = U_ZERO_ERROR;
    ucnv_reset(cnv);
    const int32_t k = ucnv_toUChars(cnv, out, cap, s, n, &st);
    return U_FAILURE(st) ? -1 : k;
  }

  static int XMLCALL convert(void* data, const char* s) {
    auto* e = static_cast<ExpatIcu*>(data);
    UChar out[4];
    const int32_t k = decode(e->cnv, s, e->lengths[uint8_t(s[0])], out, 4);
    if (k < 1) return -1;
    UChar32 c = 0;
    U16_GET(out, 0, 0, k, c);
    return c;
  }

  static int XMLCALL handler(void* handlerData, const XML_Char* name, XML_Encoding* info) {
    auto* e = static_cast<ExpatIcu*>(handlerData);
    UErrorCode st = U_ZERO_ERROR;
    if (e->cnv) ucnv_close(e->cnv);
    e->cnv = ucnv_open(name, &st);
    if (U_FAILURE(st)) return XML_STATUS_ERROR;
    st = U_ZERO_ERROR;
    ucnv_setToUCallBack(e->cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    for (int b = 0; b < 256; ++b) {
      info->map[b] = -1;
      UChar out[4];
      char seq[3] = {char(b), 0, 0};
      if (decode(e->cnv, seq, 1, out, 4) == 1) {
        info->map[b] = out[0];
        continue;
      }
      for (int x = 0x21; x < 0x100 && info->map[b] == -1; ++x) {
        seq[1] = char(x);
        if (decode(e->cnv, seq, 2, out, 4) >= 1) info->map[b] = -2;
        for (int y = 0xA1; y < 0xFF && info->map[b] == -1 && x >= 0xA1; ++y) {
          seq[2] = char(y);
          if (decode(e->cnv, seq, 3, out, 4) >= 1) info->map[b] = -3;
        }
      }
      e->lengths[b] = -info->map[b];
    }
    info->data = e;
    info->convert = convert;
    info->release = nullptr;
    return XML_STATUS_OK;
  }
};

}  // namespace xmlcard_test
