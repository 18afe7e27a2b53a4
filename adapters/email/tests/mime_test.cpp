// The header scanner and the MIME parser on card buffers: folded headers,
// occurrences, nesting beyond the part contexts, Base64 across line ends and
// body lines far longer than a line buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "adapters/email/mime.h"

namespace {

struct Buffers {
  std::string source;
  tavriobuf in{}, out{};
  explicit Buffers(std::string text) : source(std::move(text)) {
    _tavrio_init(&in, source.data(), static_cast<int32_t>(source.size()));
  }
  ~Buffers() { tavriokillw(&out); }
  std::string Card() const { return std::string(reinterpret_cast<char*>(out.pOutbuf), out.nOutlen); }
};

LogInfo gLog{};

TEST(FindHeader, FoldedHeadersJoinAndOccurrencesCount) {
  Buffers b("Subject: one\r\n\ttwo\r\nTo: a\r\nTo: b\r\nX: " + std::string(9000, 'y') + "\r\n\r\nbody\r\n");
  char out[8192];
  int found = 0;
  FindHeader(&b.in, out, sizeof out, "Subject:", 0, &gLog, &found);
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(out, "one\ttwo");
  FindHeader(&b.in, out, sizeof out, "To:", 1, &gLog, &found);
  EXPECT_STREQ(out, " b");
  FindHeader(&b.in, out, sizeof out, "X:", 0, &gLog, &found);
  EXPECT_EQ(strlen(out), MIME_HEADER_MAX - 2);  // a joined header is bounded
  FindHeader(&b.in, out, sizeof out, "cc:", 0, &gLog, &found);
  EXPECT_EQ(found, 0);
  EXPECT_STREQ(out, "");
}

TEST(ParseFile, LongLinesAreCopiedWhole) {
  const std::string line(10000, 'z');
  Buffers b("Subject: s\r\n\r\n" + line + "\r\nend\r\n");
  ParseFile(&b.in, &b.out, 0, 0, "", 1, &gLog);
  EXPECT_EQ(b.Card(), line + "\r\nend\r\n");
}

std::string Nested(int depth) {
  std::string m = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 0; i < depth; ++i)
    m += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\r\n\r\n";
  const std::string last = "--b" + std::to_string(depth);
  return m + last + "\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n" + last + "--\r\n--b0--\r\n";
}

TEST(ParseFile, DeepNestingIsFollowedAndBeyondTheContextsStaysInBounds) {
  Buffers b(Nested(8));
  ParseFile(&b.in, &b.out, 0, 0, "", 1, &gLog);
  EXPECT_EQ(b.Card(), "deep text");  // the line end before a boundary is the boundary's
  Buffers deeper(Nested(200));
  ParseFile(&deeper.in, &deeper.out, 0, 0, "", 1, &gLog);  // no text expected, no overrun
  EXPECT_EQ(deeper.Card().find("--b"), std::string::npos);
}

TEST(ParseFile, Base64GroupsRunAcrossLineEnds) {
  // "hello world!" is aGVsbG8gd29ybGQh, broken at odd places.
  Buffers b("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsb\r\nG8gd29y\r\nbGQh\r\n");
  ParseFile(&b.in, &b.out, 1, 1, "Name:", 0, &gLog);
  EXPECT_EQ(b.Card(), "Name: \r\n\r\nhello world!");
}

// The attachment's name as the sender wrote it: quoted, bare, or in the
// RFC 2231 form (charset and percent-encoded bytes, numbered pieces); a
// decoded control character never breaks the card's name line.
TEST(ParseFile, AttachmentNamesInEveryFormArriveWhole) {
  const struct {
    const char* disposition;
    const char* name;
  } cases[] = {
      {"attachment; filename=\"report.txt\"", "report.txt"},
      {"attachment; filename=report.txt", "report.txt"},
      {"attachment;\r\n filename*=utf-8''%C3%9Cbersicht.txt", "\xc3\x9c" "bersicht.txt"},
      {"attachment;\r\n filename*0*=utf-8''%C3%9C;\r\n filename*1*=bersicht;\r\n filename*2=\".txt\"",
       "\xc3\x9c" "bersicht.txt"},
      {"attachment; filename*=utf-8''a%0D%0AX-Injected: 1", "a__X-Injected:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    Buffers b(std::string("Content-Type: application/octet-stream\r\nContent-Disposition: ") + c.disposition +
              "\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n");
    ParseFile(&b.in, &b.out, 1, 1, "Name:", 0, &gLog);
    EXPECT_EQ(b.Card(), std::string("Name: ") + c.name + "\r\n\r\nhi");
  }
}

}  // namespace
