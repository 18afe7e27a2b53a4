// The message header text block: the message properties of one message as
// tagged lines in card data, written on get and read (and applied) on put.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "taq.h"

namespace {

struct Element {
  const char* init;
  const char* term;
  int prop;     // adapter property set when read; 0: none
  bool number;  // read as an integer
};

// In the order they are written and tested.
const Element kElements[] = {
    {"<Priority>", "</Priority>\r\n", TAQ_P_PRIORITY, true},
    {"<Delay>", "</Delay>\r\n", TAQ_P_DELAY, true},
    {"<Expiration>", "</Expiration>\r\n", TAQ_P_EXPIRATION, true},
    {"<Correlation>", "</Correlation>\r\n", TAQ_P_CORRELATION, false},
    {"<ExceptionQueue>", "</ExceptionQueue>\r\n", TAQ_P_EXCEPTIONQ, false},
    {"<Sender>", "</Sender>\r\n", TAQ_P_SENDER, false},
    {"<EnqueueTime>", "</EnqueueTime>\r\n", 0, false},
    {"<Recipients>", "</Recipients>\r\n", TAQ_P_CONSUMER, false},
};

bool TagCheck(const char*& cur, const char* end, const char* tag) {
  size_t n = strlen(tag);
  if (static_cast<size_t>(end - cur) < n || memcmp(cur, tag, n) != 0) return false;
  cur += n;
  return true;
}

// A refused block's error carries why, so that the run's report names the
// element or the limit, not only the code.
[[noreturn]] void ThrowHeader(int code, const char* func, const std::string& why) {
  std::string text = "Invalid_message_header:_" + why;
  for (char& c : text) c = c == ' ' ? '_' : c;
  const VPI_ERR_MSG row[] = {{code, text.c_str()}};
  throw CVpiException(code, func, row, 1);
}

// An integer element is its leading number (optional sign, digits; none
// reads as 0). A number past 32 bits is refused: wrapped, it would be
// another priority, delay or expiration than the one written.
bool LeadingInt(const std::string& value, int* out) {
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(value.c_str(), &end, 10);
  if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
  *out = static_cast<int>(n);
  return true;
}

}  // namespace

void CTaqAdapter::_WriteHeaderToStream(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_WriteHeaderToStream";
  const ub4 dt = OCI_DTYPE_AQMSG_PROPERTIES;
  sb4 priority = 0, delay = 0, expiration = 0;
  char* corr = nullptr;
  char* excq = nullptr;
  ub4 corrLen = 0, excqLen = 0;
  OCIDate enq{};
  _CheckOciCall(con, "OCIAttrGet(OCI_ATTR_PRIORITY)",
                OCIAttrGet(m_pMsgProperties, dt, &priority, nullptr, OCI_ATTR_PRIORITY, con.m_pErr),
                scope);
  _CheckOciCall(con, "OCIAttrGet(OCI_ATTR_DELAY)",
                OCIAttrGet(m_pMsgProperties, dt, &delay, nullptr, OCI_ATTR_DELAY, con.m_pErr),
                scope);
  _CheckOciCall(
      con, "OCIAttrGet(OCI_ATTR_EXPIRATION)",
      OCIAttrGet(m_pMsgProperties, dt, &expiration, nullptr, OCI_ATTR_EXPIRATION, con.m_pErr),
      scope);
  _CheckOciCall(con, "OCIAttrGet(OCI_ATTR_CORRELATION)",
                OCIAttrGet(m_pMsgProperties, dt, &corr, &corrLen, OCI_ATTR_CORRELATION, con.m_pErr),
                scope);
  _CheckOciCall(
      con, "OCIAttrGet(OCI_ATTR_EXCEPTION_QUEUE)",
      OCIAttrGet(m_pMsgProperties, dt, &excq, &excqLen, OCI_ATTR_EXCEPTION_QUEUE, con.m_pErr),
      scope);
  _CheckOciCall(con, "OCIAttrGet(OCI_ATTR_ENQ_TIME)",
                OCIAttrGet(m_pMsgProperties, dt, &enq, nullptr, OCI_ATTR_ENQ_TIME, con.m_pErr),
                scope);
  char when[32];
  ub4 whenLen = sizeof when - 1;
  const char* fmt = "YYYY-MM-DD HH24:MI:SS";
  _CheckOciCall(con, "OCIDateToText",
                OCIDateToText(con.m_pErr, &enq, reinterpret_cast<const OraText*>(fmt),
                              static_cast<ub1>(strlen(fmt)), nullptr, 0, &whenLen,
                              reinterpret_cast<OraText*>(when)),
                scope);
  when[whenLen < sizeof when ? whenLen : sizeof when - 1] = 0;
  OCIAQAgent* sender = nullptr;
  _CheckOciCall(con, "OCIAttrGet(OCI_ATTR_SENDER_ID)",
                OCIAttrGet(m_pMsgProperties, dt, &sender, nullptr, OCI_ATTR_SENDER_ID, con.m_pErr),
                scope);
  char* senderName = nullptr;
  ub4 senderLen = 0;
  // A message without a sender agent has an empty sender.
  if (sender)
    _CheckOciCall(con, "OCIAttrGet(OCI_ATTR_AGENT_NAME)",
                  OCIAttrGet(sender, OCI_DTYPE_AQAGENT, &senderName, &senderLen,
                             OCI_ATTR_AGENT_NAME, con.m_pErr),
                  scope);
  std::string values[8] = {std::to_string(priority),
                           std::to_string(delay),
                           std::to_string(expiration),
                           corr ? std::string(corr, corrLen) : std::string(),
                           excq ? std::string(excq, excqLen) : std::string(),
                           senderName ? std::string(senderName, senderLen) : std::string(),
                           when,
                           ""};
  std::string block = TAQ_HEADER_INIT;
  for (int i = 0; i < 8; ++i)
    block += std::string(kElements[i].init) + values[i] + kElements[i].term;
  block += TAQ_HEADER_TERM;
  OutputStream().Write(block.data(), block.size());
}

void CTaqAdapter::_ReadHeaderFromStream(CTaqConnection& con) {
  const char* scope = "CTaqAdapter::_ReadHeaderFromStream";
  CVpiStream& in = InputStream();
  long start = in.Tell();
  char head[10];
  if (in.Read(head, 10) != 10 || memcmp(head, TAQ_HEADER_INIT, 10) != 0) {
    in.Seek(start, 0);
    return;
  }
  char buf[TAQ_HEADER_SIZE];
  size_t got = in.Read(buf, sizeof buf);
  const char* cur = buf;
  const char* end = buf + got;
  // A block whose end is not within the bytes read is over the limit, when
  // the card holds more than was read: that is its reason, whatever part
  // of it the limit cut.
  const bool overLimit =
      got == sizeof buf && std::string_view(buf, got).find(TAQ_HEADER_TERM) == std::string_view::npos;
  const std::string limit = "the block is over the limit of " + std::to_string(TAQ_HEADER_SIZE) +
                            " bytes after <Header>";
  auto missing = [&](const char* tag) {
    Err("*ERR: Missing end tag for %s", tag);
    if (overLimit) Err("*ERR: The header block is over the limit of %d bytes", TAQ_HEADER_SIZE);
    _ReopenErrorTrace();
    Err("%s", "*ERR: Missing end tag");
    ThrowHeader(TAQ_E_HEADER, scope, overLimit ? limit : std::string("missing end tag for ") + tag);
  };
  while (cur < end) {
    const Element* hit = nullptr;
    for (auto& e : kElements)
      if (TagCheck(cur, end, e.init)) {
        hit = &e;
        break;
      }
    if (!hit) break;
    const char* lt = static_cast<const char*>(memchr(cur, '<', static_cast<size_t>(end - cur)));
    if (!lt) {
      Err("*ERR: in %s (%d)", "CTaqAdapter::_GetHeaderTagDataSize", -21);
      if (overLimit) Err("*ERR: The header block is over the limit of %d bytes", TAQ_HEADER_SIZE);
      ThrowHeader(-21, "CTaqAdapter::_GetHeaderTagDataSize",
                  overLimit ? limit : std::string("no end for the value of ") + hit->init);
    }
    std::string value(cur, static_cast<size_t>(lt - cur));
    if (hit->prop) {
      int n = 0;
      if (!hit->number)
        SetText(hit->prop, value);
      else if (LeadingInt(value, &n))
        SetInt(hit->prop, n);
      else {
        Err("*ERR: %s %s is not a whole number from %d to %d", hit->init, value.c_str(), INT32_MIN,
            INT32_MAX);
        _ReopenErrorTrace();
        Err("*ERR: %s value out of range", hit->init);
        ThrowHeader(TAQ_E_HEADER, scope, std::string(hit->init) + " is past the 32-bit range");
      }
    }
    cur = lt;
    if (!TagCheck(cur, end, hit->term)) missing(hit->init);
  }
  if (!TagCheck(cur, end, TAQ_HEADER_TERM)) missing(TAQ_HEADER_INIT);
  in.Seek(-static_cast<long>(end - cur), 1);
  _SetEnqueueDescriptor(con);
}
