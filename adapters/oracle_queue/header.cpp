// The message header text block: the message properties of one message as
// tagged lines in card data, written on get and read (and applied) on put.
#include <cstring>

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
  auto missing = [&](const char* tag) {
    Err("*ERR: Missing end tag for %s", tag);
    _ReopenErrorTrace();
    Err("%s", "*ERR: Missing end tag");
    TaqThrow(TAQ_E_HEADER, scope);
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
      TaqThrow(-21, "CTaqAdapter::_GetHeaderTagDataSize");
    }
    std::string value(cur, static_cast<size_t>(lt - cur));
    if (hit->prop) {
      if (hit->number)
        SetInt(hit->prop, atoi(value.c_str()));
      else
        SetText(hit->prop, value);
    }
    cur = lt;
    if (!TagCheck(cur, end, hit->term)) missing(hit->init);
  }
  if (!TagCheck(cur, end, TAQ_HEADER_TERM)) missing(TAQ_HEADER_INIT);
  in.Seek(-static_cast<long>(end - cur), 1);
  _SetEnqueueDescriptor(con);
}
