// A small mutation driver over the outbound side's parsers of card data:
// random messages built from the tokens that steer the checker (header
// names, folding, address lists with quotes, comments and brackets, Date
// and X-Mailer lines, CR, LF, 8-bit bytes, long lines) go through the
// checker, and random data through the MIME composers. It checks what must
// always hold: no Bcc header survives a passed check, no envelope address
// holds a control character, the file keeps its size but for removed Bcc
// lines, and an attachment decodes back to its bytes. Run it in the
// sanitizer build; the test suite gives it a short fixed budget.
//   outbound_fuzz [iterations] [seed]
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <random>
#include <string>

#include "adapters/email/outbound.h"
#include "platform/enclib.h"

namespace {

const char* const kTokens[] = {"From:", "Sender:", "To:", "cc:", "Bcc:", "BCC :", "Date:", "X-Mailer:",
                               "Subject:", "\r\n", "\n", "\r\n ", "\n\t", "\r\n\r\n", ",", " ", "\"",
                               "\"Doe, Jane\"", "<", ">", "(", ")", "a@b.c", "x@[127.0.0.1]", "\\",
                               " Mon, 14 Apr 1997 14:27:26 (CDT) -0500",
                               " Ornek Solvane Brevane e-mail Adapter 1.0.0.0", "\xe9", "\x01", "."};

std::string RandomText(std::mt19937& rng) {
  std::string text;
  const int pieces = static_cast<int>(rng() % 60);
  for (int i = 0; i < pieces; ++i) {
    switch (rng() % 5) {
      case 0: text += static_cast<char>(rng() % 256); break;
      case 1: text += std::string(static_cast<size_t>(rng() % 200), 'a' + static_cast<char>(rng() % 26)); break;
      default: text += kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])]; break;
    }
  }
  return text;
}

bool Fail(const char* what, const std::string& input) {
  fprintf(stderr, "outbound_fuzz: %s\ninput (%zu bytes):\n%s\n", what, input.size(), input.c_str());
  return false;
}

long gAccepted = 0;  // messages the checker passed

bool CheckOne(std::mt19937& rng) {
  auto* s = static_cast<InetSession*>(calloc(1, sizeof(InetSession)));
  auto* inst = static_cast<AdapterInstance*>(calloc(1, sizeof(AdapterInstance)));
  s->instance = inst;
  s->noDate = static_cast<int32_t>(rng() % 2);
  // Half the cases start as a message the check can pass.
  const std::string input = (rng() % 2 ? "From: a@b.c\r\nTo: x@y.z," : "") + RandomText(rng);
  FILE* f = tmpfile();
  fwrite(input.data(), 1, input.size(), f);
  inst->workStream[0] = f;
  const int ok = ProcessFile(s);
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  rewind(f);
  std::string after(static_cast<size_t>(size), '\0');
  if (size > 0 && fread(&after[0], 1, after.size(), f) != after.size()) return Fail("reread", input);
  fclose(f);
  bool good = true;
  if (!ok && size != static_cast<long>(input.size())) good = Fail("a refused file changed its size", input);
  if (ok && size > static_cast<long>(input.size())) good = Fail("the file grew", input);
  if (ok) {
    ++gAccepted;
    // The header block is every line up to the first empty one.
    size_t at = 0;
    while (good && at < after.size()) {
      size_t end = after.find('\n', at);
      if (end == std::string::npos) end = after.size();
      std::string line = after.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon == std::string::npos ? 0 : colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (line[0] != ' ' && line[0] != '\t' && strcasecmp(name.c_str(), "bcc") == 0)
        good = Fail("a Bcc header survived the check", input);
      at = end + 1;
    }
    for (int i = 0; good && i < SMTP_RECIPIENTS; ++i)
      for (const char* p = s->recipientAddresses[i]; good && *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20) good = Fail("a control character in an address", input);
  }
  free(inst);
  free(s);
  return good;
}

bool ComposeOne(std::mt19937& rng) {
  std::string data;
  const size_t n = rng() % 3000;
  for (size_t i = 0; i < n; ++i) data += static_cast<char>(rng() % 256);
  const std::string name = RandomText(rng).substr(0, 40);
  char* attachment = nullptr;
  if (ComposeMIMEAttachment(data.data(), data.size(), name.c_str(), nullptr, &attachment) != 0)
    return Fail("attachment refused", name);
  // Decode the body back.
  std::string body = strstr(attachment, "\r\n\r\n") + 4, clean;
  for (char c : body)
    if (c != '\r' && c != '\n') clean += c;
  std::string decoded(clean.size(), '\0');
  int k = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&decoded[0]),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (k < 0) return Fail("attachment is not Base64", name);
  decoded.resize(static_cast<size_t>(k));
  while (decoded.size() > data.size() && decoded.back() == '\0') decoded.pop_back();
  bool good = decoded == data || Fail("attachment does not decode to its data", name);
  const char* lines[] = {"Content-Type: text/plain\r\n"};
  char* text = nullptr;
  char* whole = nullptr;
  if (ComposeMIMEObject(lines, 1, data.data(), data.size(), 0, &text) != 0) good = Fail("object refused", name);
  const char* parts[] = {text, attachment};
  const char* header[] = {"Content-Type: multipart/mixed; boundary=\"b\"\r\n"};
  if (text != nullptr && ComposeMIMEMultipart(header, 1, parts, 2, "b", &whole) != 0)
    good = Fail("multipart refused", name);
  free(whole);
  free(text);
  free(attachment);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? atol(argv[1]) : 10000;
  std::mt19937 rng(argc > 2 ? static_cast<unsigned>(atol(argv[2])) : 1u);
  for (long i = 0; i < iterations; ++i)
    if (!CheckOne(rng) || !ComposeOne(rng)) return 1;
  printf("outbound_fuzz: %ld cases passed (%ld messages accepted by the check)\n", iterations, gAccepted);
  return 0;
}
