// Date and time masks. Size is the precision when it is 1..254, else the
// length; the fraction is the scale (none counts as 0); a larger size with no
// fraction implies fractional digits beyond the 20 characters of a
// "CCYY-MM-DD HH:MM:SS." prefix. PostgreSQL's masks take 0 to n fraction
// digits, as it prints times without a fraction's trailing zeros.
#include "tools/qtsmaker/datemask.h"

#include <cstdio>

namespace {

std::string Fraction(const char* format, int fraction) {
  char b[96];
  std::snprintf(b, sizeof b, format, fraction, fraction);
  return b;
}

}  // namespace

DateMask ChooseDateMask(uint32_t precision, uint32_t length, int16_t scale, DbmsSwitches sw) {
  int size = (precision >= 1 && precision <= 254) ? static_cast<int>(precision)
                                                  : static_cast<int>(length);
  int fraction = (scale >= 0 && scale <= 254) ? scale : 0;
  if (fraction == 0 && size > 19) fraction = size - 20;
  const bool pel = sw.pelgrin;
  const bool loose = sw.postgres && !pel;
  if (size == 4 && fraction == 0) return {"{CCYY}", size};
  if (size == 7 && fraction == 0) return {"{CCYY-MM}", size};
  if (size == 8 && fraction == 0) return {"{HH24:MM:SS}", size};
  if (size == 9 && fraction == 0) return {"{DD-MON-YY}", size};
  if (size >= 9 && size <= 15 && fraction > 0) {
    if (loose) return {Fraction("{HH24:MM:SS[.0-%d\\]}", fraction), size};
    return {Fraction("{HH24:MM:SS.%d-%d}", fraction), pel ? fraction + 9 : size};
  }
  if (size == 10 && fraction == 0) return {"{CCYY-MM-DD}", size};
  if (size == 13 && fraction == 0)
    return {pel ? "{CCYY-MM-DD} {HH24}" : "{CCYY-MM-DD}[ {HH24}\\]", size};
  if (size == 16 && fraction == 0) {
    if (pel) return {"{CCYY-MM-DD} {HH24:MM}", size};
    if (sw.sqlServer) return {"{CCYY-MM-DD}[ {HH24:MM[:SS[.3-3\\]\\]}\\]", 23};
    return {"{CCYY-MM-DD}[ {HH24:MM}\\]", size};
  }
  if (size == 19 && fraction == 0)
    return {pel ? "{CCYY-MM-DD} {HH24:MM:SS}" : "{CCYY-MM-DD}[ {HH24:MM[:SS\\]}\\]", size};
  if (size >= 20 && size <= 29 && fraction >= 1 && fraction <= 9 && loose)
    return {Fraction("{CCYY-MM-DD}[ {HH24:MM[:SS[.0-%d\\]\\]}\\]", fraction), size};
  if (size >= 20 && size <= 29 && fraction >= 1 && fraction <= 9)
    return {Fraction(pel ? "{CCYY-MM-DD} {HH24:MM:SS.%d-%d}"
                         : "{CCYY-MM-DD}[ {HH24:MM[:SS[.%d-%d\\]\\]}\\]",
                     fraction),
            size};
  if (size > 29 || (size == 0 && fraction == 0)) return {"{CCYY-MM-DD}[ {[HH24:MM:SS}\\]", 19};
  return {"", size};
}
