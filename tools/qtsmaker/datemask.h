// Chooses the date and time mask of a datetime column from its size and
// fractional digits.
#pragma once

#include <cstdint>
#include <string>

struct DbmsSwitches {
  bool pelgrin = false;
  bool sqlServer = false;
  // PostgreSQL prints a time's fraction without trailing zeros ("08:30:00",
  // "23:59:59.5"): its masks take 0 to n fraction digits.
  bool postgres = false;
};

struct DateMask {
  std::string mask;  // empty: no mask fits, the column is written as text
  int size = 0;      // the field size to pad to
};

DateMask ChooseDateMask(uint32_t precision, uint32_t length, int16_t scale, DbmsSwitches sw);
