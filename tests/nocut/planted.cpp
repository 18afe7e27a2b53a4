// Planted copies for the no-cut build check (compile_planted.cmake): each
// PLANT value is one way of cutting a text to fit in silence, which the
// product's flags must refuse; PLANT 0 makes the same copies with their
// results deciding, which the flags must let through.
#include <cstdio>
#include <cstring>

#include "base/boundedcopy.h"

struct Record {
  char name[16];
};
struct Source {
  char text[128];
};

// Every copy has room for less than the source may hold.
bool Copy(Record& r, const Source& source) {
#if PLANT == 1
  snprintf(r.name, sizeof r.name, "%s", source.text);  // result ignored: a cut goes unseen
  return true;
#elif PLANT == 2
  strncpy(r.name, source.text, sizeof r.name);  // may leave no zero, and cuts unseen
  return true;
#elif PLANT == 3
  base::CopyBounded(r.name, source.text);  // the bounded copy's verdict ignored: a refusal goes unseen
  return true;
#else
  const int n = snprintf(r.name, sizeof r.name, "%s", source.text);
  if (n < 0 || static_cast<size_t>(n) >= sizeof r.name) return false;
  return base::CopyBounded(r.name, source.text);
#endif
}

int main() {
  Record r{};
  const Source source{"a text"};
  return Copy(r, source) ? 0 : 1;
}
