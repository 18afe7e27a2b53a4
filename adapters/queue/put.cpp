// Put: an output card's data as one message (or as segments) on the queue,
// optionally led by a whole descriptor or by one merged into the default;
// a failed put goes to the output error queue when one is configured.
#include <cstdlib>
#include <cstring>

#include "adapter.h"
#include "conncache.h"

using namespace kxs;

namespace {

// Field widths of the descriptor in order; the first 24 make version 1.
constexpr int kFieldWidths[] = {4, 4, 4, 4, 4, 4, 4, 4, 8, 4, 4, 24, 24, 4, 48,
                                48, 12, 32, 32, 4, 28, 8, 8, 4, 24, 4, 4, 4, 4};

// Overlays md with the fields the data really fills in, walking both structures by the same
// widths. The caller passes md with its defaults already set, since skipped fields keep what is
// there.
int InsertDefaultHeader(VPIOBJ adapter, KXMD* md, const void* data, size_t length, int version) {
  TraceSettings t;
  if (adapter) t.Read(adapter);
  t.Entry("intt4kxsInsertDefaultHeader");
  int rc = 0;
  // The first 24 widths add up to 324 bytes and all 29 to 364, so the shortest data accepted is
  // exactly one descriptor of the given version.
  if (adapter == nullptr || md == nullptr || data == nullptr || (version != 1 && version != 2) ||
      length <= size_t(version == 1 ? 323 : 363))
    rc = kRcArgument;
  if (rc == 0) {
    size_t size = version == 2 ? KXMD_LENGTH_2 : KXMD_LENGTH_1, off = 0;
    const auto* in = static_cast<const unsigned char*>(data);
    auto* out = reinterpret_cast<unsigned char*>(md);
    for (int w : kFieldWidths) {
      // For version 1 the walk ends after the 24th field, at offset 324, and the version 2 fields
      // of md stay untouched.
      if (off >= size) break;
      bool zero = true, blank = true;
      for (int i = 0; i < w; ++i) {
        zero &= in[off + i] == 0;
        blank &= in[off + i] == ' ';
      }
      // A field that is all zero bytes or all blanks counts as not given. An integer field of four
      // zero bytes therefore keeps its default, and a zero cannot be forced this way.
      if (!zero && !blank) std::memcpy(out + off, in + off, size_t(w));
      off += size_t(w);
    }
  }
  if (adapter) {
    ReportResult(adapter, rc);
    ReportError(t, rc);
  }
  t.Exit("intt4kxsInsertDefaultHeader", rc);
  return rc;
}

// Puts the rest of the data to the node's output error queue.
int PutToErrorQueue(VPIOBJ adapter, KXHCONN h, const QueueNode& node, KXMD* md, KXPMO* pmo,
                    const char* data, size_t n, Frame* fr) {
  const TraceSettings& t = fr->t();
  t.Detail("Moving messages to the output error queue");
  std::string qmn = StrOr(adapter, kQmn);
  KXHCONN errConn = h;
  // A connection of its own is needed only when the error queue names a queue manager other than
  // the card's; otherwise the put shares the card's connection and its unit of work.
  bool separate = !node.errorQmgr.empty() && node.errorQmgr != qmn;
  KXLONG cc, reason;
  if (separate) {
    t.Detail("Connecting to the output error queue manager %s", node.errorQmgr.c_str());
    char name[48];
    Fill(name, 48, node.errorQmgr);
    KXCONN(name, &errConn, &cc, &reason);
    fr->Codes(cc, reason);
    // Nothing has been opened yet, so there is nothing to close or disconnect.
    if (cc == KXCC_FAILED) return kErrErrorQueue;
  }
  KXOD od = KXOD_DEFAULT;
  Fill(od.ObjectName, 48, node.errorQueue);
  // A queue manager named by kXeqn comes first, then the one connected to; a name starting with a
  // star is left empty.
  Fill(od.ObjectQMgrName, 48, ObjectQmgr(StrOr(adapter, kXeqn), separate ? node.errorQmgr : qmn));
  t.Detail("Opening output error queue %s", node.errorQueue.c_str());
  KXHOBJ hobj = 0;
  KXOPEN(errConn, &od, 0x2010, &hobj, &cc, &reason);
  fr->Codes(cc, reason);
  int rc = 0;
  KXLONG c2, r2;
  if (cc == KXCC_FAILED) {
    rc = kErrErrorQueue;
  } else {
    // The descriptor and put options of the failed put are used again, so the message keeps its
    // identifiers, format and syncpoint choice.
    KXPUT(errConn, hobj, md, pmo, KXLONG(n), data, &cc, &reason);
    fr->Codes(cc, reason);
    if (cc == KXCC_FAILED) rc = kErrPut;
    else t.Message(1, md[0]);
    // On a connection of its own the put must be committed here: nothing
    // else ends that unit of work, and a message the queue manager then
    // backs out would be lost while the card reported success.
    if (rc == 0 && separate && (pmo->Options & KXPMO_SYNCPOINT)) {
      KXCMIT(errConn, &cc, &reason);
      fr->Codes(cc, reason);
      if (cc == KXCC_FAILED) rc = kErrPut;
    }
    t.Detail("Closing output error queue %s", node.errorQueue.c_str());
    // The close and the calls after it report into c2 and r2 and leave rc alone, so cleaning up
    // cannot change the outcome of the put.
    KXCLOSE(errConn, &hobj, 0, &c2, &r2);
  }
  if (separate) {
    t.Detail("Disconnecting from the output error queue manager %s", node.errorQmgr.c_str());
    // After a failure the separate connection's work is backed out before the disconnect, so the
    // disconnect finds no open unit of work.
    if (rc != 0) KXBACK(errConn, &c2, &r2);
    KXDISC(&errConn, &c2, &r2);
  }
  return rc;
}

// Reads leading digits and ignores what follows: "1208x" gives 1208, and text without a number
// gives 0.
int DecimalOf(const std::string& s) { return std::atoi(s.c_str()); }

int Put(VPIOBJ adapter, VPIOBJ connection, Frame* fr) {
  const TraceSettings& t = fr->t();
  KXHCONN h = IntOr(connection, kCHandle);
  int onSuccess = IntOr(adapter, VPI_P_ON_SUCCESS);
  QueueNode* node = nullptr;
  int rc = ObtainQueueNode(adapter, connection, &node);
  if (rc != 0) return rc;
  if (node == nullptr) return kRcArgument;
  // A put never sets a group id (a message's group is the queue manager's
  // business), so a group option on a put card is named as having no
  // effect rather than passed over in silence.
  if (IntOr(adapter, kGrpLatch) == 1 || !StrOr(adapter, kGrp).empty())
    t.Detail("-GRP/-HGRP has no effect on a put: the message is put without a group identifier");
  VPIOBJ in = nullptr;
  if ((rc = vpiPropertyGetObject(adapter, VPI_P_INPUT_STREAM, 0, &in)) != 0) return rc;
  uint32_t size = 0;
  if ((rc = vpiStreamGetSize(in, &size)) != 0) return rc;
  std::string buf;
  if (size == 0) {
    t.Detail("Zero length message passed to the adapter");
    // Empty data has three outcomes: with 4 the card succeeds without a message, with 1 the loop
    // below puts one empty message, and otherwise the loop does not run and the result is still
    // success.
    if (onSuccess == 4) {
      t.Detail("CreateOnContent was specified. No output will be generated");
      return 0;
    }
  } else {
    try {
      buf.resize(size);
    } catch (...) {
      // A buffer that cannot be allocated becomes a return code here, so the exception does not
      // leave Put.
      return kRcMemory;
    }
    uint32_t got = 0;
    vpiStreamSeek(in, 0, 0);
    if ((rc = vpiStreamRead(in, buf.data(), size, &got)) != 0) return rc;
    // The stream may deliver less than the size it announced; the message is then only what was
    // read.
    buf.resize(got);
  }
  int hdr = IntOr(adapter, kHdr), dh = IntOr(adapter, kDh), v2 = IntOr(adapter, kV2);
  KXMD md = KXMD_DEFAULT;
  KXPMO pmo = KXPMO_DEFAULT;
  size_t start = 0;
  if (hdr || dh) {
    // The version field is read from the data next, so a whole version 1 descriptor of 324 bytes
    // must be there first.
    if (buf.size() <= 323) return kErrFormat;
    int32_t version = 0;
    // The version follows the descriptor's first 4-byte field. It is copied out because the buffer
    // need not be aligned for an integer.
    std::memcpy(&version, buf.data() + 4, 4);
    // Data that leaves the version open is taken in the card's own version: 1 when kV2 is set,
    // otherwise 2. Any other value than 2 is handled as version 1 below.
    if (version == 0) version = v2 ? 1 : 2;
    if (version == 2 && buf.size() <= 363) return kRcArgument;
    size_t mdSize = version == 2 ? KXMD_LENGTH_2 : KXMD_LENGTH_1;
    // The descriptor travels in md, so the message body starts after it.
    start = mdSize;
    if (dh) {
      t.Detail("Default header is used");
      if ((rc = InsertDefaultHeader(adapter, &md, buf.data(), buf.size(), version == 2 ? 2 : 1)) != 0)
        return rc;
    } else {
      // The whole descriptor is taken over as it stands, zeros included, unlike the merged form
      // above. A version 1 descriptor leaves the later fields at their defaults.
      std::memcpy(&md, buf.data(), mdSize);
      std::string kxoo = StrOr(adapter, kKxoo);
      int32_t options = 0;
      // A value shorter than four bytes counts as no options, which selects the full context
      // below.
      if (kxoo.size() >= 4) std::memcpy(&options, kxoo.data(), 4);
      if (options != 0) {
        pmo.Options |= KXPMO_SET_IDENTITY_CONTEXT;
        t.Detail("Setting KXPMO_SET_IDENTITY_CONTEXT");
      } else {
        pmo.Options |= KXPMO_SET_ALL_CONTEXT;
        t.Detail("Setting KXPMO_SET_ALL_CONTEXT");
      }
    }
  } else {
    std::memcpy(md.Format, KXFMT_STRING, 8);
  }
  // Set after the descriptor was copied, so the card and not the data decides the version that is
  // put.
  md.Version = v2 ? 1 : 2;
  // The setting counts in thousands of bytes. With 2 and 5000 bytes of plain data, the loop puts
  // pieces of 2000, 2000 and 1000.
  long segSize = long(IntOr(adapter, kPkt)) * 1000;
  bool segmented = segSize > 0 && segSize < long(buf.size());
  // Segment flags and logical order are used with version 2 only; under version 1 the pieces go
  // out as messages without them.
  if (segmented && md.Version == 2) pmo.Options |= KXPMO_LOGICAL_ORDER;
  int required = 0;
  // Settled before the first put, so a failure here leaves nothing on the queue.
  if ((rc = IsTransactionRequired(adapter, &required)) != 0) return rc;
  if (required) {
    pmo.Options |= KXPMO_SYNCPOINT;
    t.Detail("Syncpoint required");
  } else {
    pmo.Options |= KXPMO_NO_SYNCPOINT;
    t.Detail("No syncpoint required");
  }
  std::string mid = StrOr(adapter, kMid), cid = StrOr(adapter, kCid), format = StrOr(adapter, kFormat);
  // The card's own settings are applied after the descriptor from the data and therefore win over
  // it; empty ones leave its values alone.
  if (!mid.empty()) Fill(md.MsgId, 24, mid);
  if (!cid.empty()) Fill(md.CorrelId, 24, cid);
  if (!format.empty()) Fill(md.Format, 8, format, ' ');
  // A copied descriptor may carry no format at all; such a message is put as a string.
  if (md.Format[0] == 0) std::memcpy(md.Format, KXFMT_STRING, 8);
  std::string ccsid = StrOr(adapter, kCcsid), enc = StrOr(adapter, kEnc), per = StrOr(adapter, kPer);
  if (!ccsid.empty()) {
    md.CodedCharSetId = DecimalOf(ccsid);
    t.Detail("CodedCharSetId explicitly set to %d", int(md.CodedCharSetId));
  }
  if (!enc.empty()) {
    md.Encoding = DecimalOf(enc);
    t.Detail("Encoding explicitly set to %d", int(md.Encoding));
  }
  if (!per.empty()) {
    md.Persistence = DecimalOf(per);
    static const char* const names[] = {" (KXPER_NOT_PERSISTENT)", " (KXPER_PERSISTENT)",
                                        " (KXPER_PERSISTENCE_AS_Q_DEF)"};
    int p = int(md.Persistence);
    t.Detail("Persistence explicitly set to %d%s", p, p >= 0 && p <= 2 ? names[p] : ")");
  }
  size_t pos = start;
  bool first = true;
  // The second condition lets one message of length 0 through when there is no body, for instance
  // when the data is exactly one descriptor; first then ends the loop, as pos does not move.
  while (pos < buf.size() || (first && onSuccess == 1)) {
    first = false;
    size_t n = buf.size() - pos;
    if (segmented) {
      // The comparison is strict, so a remainder of exactly one segment is marked as the last:
      // 4000 bytes in segments of 2000 give one plain and one last segment.
      if (long(n) > segSize) {
        n = size_t(segSize);
        if (md.Version == 2) md.MsgFlags = KXMF_SEGMENT;
      } else if (md.Version == 2) {
        md.MsgFlags = KXMF_LAST_SEGMENT;
      }
    }
    KXLONG cc, reason;
    KXPUT(h, node->hobj, &md, &pmo, KXLONG(n), buf.data() + pos, &cc, &reason);
    fr->Codes(cc, reason);
    if (cc != KXCC_FAILED) {
      t.Message(3, md);
      pos += n;
      continue;
    }
    // Only an unsegmented message is diverted, because earlier segments may already be on the
    // first queue. The result of the error queue put then becomes the card's result.
    if (!segmented && !node->errorQueue.empty())
      return PutToErrorQueue(adapter, h, *node, &md, &pmo, buf.data() + pos, buf.size() - pos, fr);
    return kErrPut;
  }
  return 0;
}

}  // namespace

KXS_EXPORT int t4kxsPut(VPIOBJ adapter, VPIOBJ connection) {
  if (adapter == nullptr || connection == nullptr) {
    // With a null argument, the frame is made only to report the error; no connection is touched.
    Frame fr("t4kxsPut", adapter, connection);
    return fr.End(kRcArgument);
  }
  NoteUnitWork(IntOr(connection, kCHandle));
  // The connection is validated before Put reads its handle and queue node, and a failure is
  // returned as it is.
  int rc = t4kxsValidateConnection(adapter, connection);
  if (rc != 0) return rc;
  Frame fr("t4kxsPut", adapter, connection);
  rc = fr.Begin();
  if (rc == 0) rc = Put(adapter, connection, &fr);
  return fr.End(rc);
}
