// Cards of adapters whose descriptor makes adapter and connection objects
// (see card_session.h). Two families of libraries exist: those whose
// adapter objects are platform objects driven through an operation table
// (the table is the object's own, vpiObjectGetTable), and those written
// against the platform's adapter classes, whose operations are the virtual
// functions of the objects they make (descriptor_library.h tells them
// apart); each gets card objects of its own kind.
//
// Each card gets its own map and card object carrying the settings the
// adapter reads (map path, instance and trace mode; card number, direction
// and mode) and its own adapter object (command, role, on-success action,
// transaction rule, scope, retries, the event's collection). A table-driven
// card first offers each connection its run's cards of the same library
// hold to the adapter's comparison and uses the first one the adapter
// accepts; the adapter refuses whenever either side works under a unit of
// work of its own. Otherwise the card connects by itself. A connection is
// disconnected when the last card using it ends. Gets and puts run under
// the adapter's unit of work; the clean-up ends it (commit, or back out
// when the map failed and the card rolls back); destruction stops the get
// or put and destroys.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/entryguard.h"
#include "platform/qrixpi.h"
#include "platform/qrixpi_adapter.h"
#include "platform/qrixpi_objects.h"
#include "runtime/adapters/card_session.h"

namespace qrx::adapters {

namespace {

enum {
  kNotifyGetStart = 1,
  kNotifyGetStop = 2,
  kNotifyPutStart = 3,
  kNotifyPutStop = 4,
  kNotifyMapAbort = 8,
};
enum { kRoleInput = 14, kRoleTriggered = 15, kRoleOutput = 16 };
// Transaction rule: 1 runs gets and puts under the unit of work the
// clean-up ends (0 would leave outputs and 2 inputs outside it).
constexpr int kTransactionRule = 1;

// The operation tables of platform adapter and connection objects, in the
// platform's slot order, as the table-driven adapters export them. The
// platform's interface defines them; no adapter's own header is needed.
using AdapterOps = VpiAdapterOperations;
using ConnectionOps = VpiConnectionOperations;

// On-success action as the adapters read it: an input keeps (1) or removes
// (2) what it read; an output creates (1), does not create (2) or creates
// on content (4).
int OnSuccessValue(const CardSettings& s) {
  if (s.input) return s.action == 1 ? 2 : 1;
  return s.action == 1 ? 2 : s.action == 2 ? 4 : 1;
}

// A refused open: the code (negative) and text; false for the caller.
bool Fail(Transfer* failure, int rc, const std::string& text) {
  failure->rc = rc < 0 ? rc : -1;
  failure->message = text;
  return false;
}

int Role(const CardSettings& s) { return !s.input ? kRoleOutput : s.triggered ? kRoleTriggered : kRoleInput; }

// ---- Platform objects over operation tables ---------------------------------

// A connection object and the cards that use it; the last one to let go
// disconnects it.
struct SharedConnection {
  SharedConnection(const DescriptorLibrary& l, VPIOBJ c, const ConnectionOps* o) : lib(l), conn(c), ops(o) {}
  ~SharedConnection() {
    if (connected) ops->Disconnect(conn);
    lib.config->DestroyConnectionInstance(conn);
  }
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;
  const DescriptorLibrary& lib;
  VPIOBJ conn;
  const ConnectionOps* ops;
  bool connected = false;
};

// The connections of open table-driven cards, by library and run, in the
// order they were made. Cards of other runs are never offered one: runs
// go on on threads of their own.
struct OpenConnections {
  struct Entry {
    const DescriptorLibrary* lib;
    const void* run;
    std::weak_ptr<SharedConnection> conn;
  };
  std::mutex mu;
  std::vector<Entry> entries;
};
OpenConnections& Connections() {
  static auto* c = new OpenConnections;
  return *c;
}

class TableSession : public CardSession {
 public:
  TableSession(const DescriptorLibrary& lib, CardSettings s) : lib_(lib), s_(std::move(s)) {}

  ~TableSession() override {
    // An input whose run did not end well is told so before its get stops:
    // what it gives back then is a failed run's, which the adapter may hold
    // back a while; a run that ended well gives back at once.
    if (conn_ && adapter_ && started_ && s_.input && !endedWell_) ops_->OnNotify(adapter_, kNotifyMapAbort, 0, conn_);
    if (conn_ && adapter_ && started_) ops_->OnNotify(adapter_, s_.input ? kNotifyGetStop : kNotifyPutStop, 0, conn_);
    shared_.reset();  // disconnects when no other card uses the connection
    if (adapter_) lib_.config->DestroyAdapterInstance(adapter_);
    if (map_) vpiObjectDestroy(map_);
    if (s_.messages) vpiMsgCollDestroy(s_.messages);
    ForgetEndedConnections();
  }

  bool Start(Transfer* failure) {
    VPIOBJ card = nullptr;
    if (vpiMapCreateAllObjects(&map_, s_.mapPath.c_str(), nullptr, s_.cardRecord, 1, nullptr, nullptr) != 0 ||
        vpiMapGetCardObject(map_, 0, &card) != 0)
      return Fail(failure, VPI_E_MEMORY, "no platform objects for the card");
    vpiPropertySetInteger(map_, VPI_P_MAP_INSTANCE, 0, int(s_.mapInstance));
    vpiPropertySetInteger(map_, VPI_P_MAP_TRACE_MODE, 0, 1);  // the adapter's own trace options apply
    vpiPropertySetInteger(card, VPI_P_CARD_NUMBER, 0, s_.cardNumber);
    vpiPropertySetInteger(card, VPI_P_CARD_DIRECTION, 0, s_.input ? 1 : 0);
    vpiPropertySetInteger(card, VPI_P_CARD_MODE, 0, s_.integral ? 1 : 0);
    void* made = nullptr;
    if (int rc = lib_.config->CreateAdapterInstance(&made, card); rc != 0 || made == nullptr)
      return Fail(failure, rc ? rc : VPI_E_MEMORY, "the adapter object could not be made");
    adapter_ = static_cast<VPIOBJ>(made);
    ops_ = static_cast<const AdapterOps*>(vpiObjectGetTable(adapter_));
    if (ops_ == nullptr || ops_->size != sizeof(AdapterOps)) return Fail(failure, -20, "adapter has no operation table");
    vpiPropertySetText(adapter_, VPI_P_COMMAND, 0, s_.command.c_str(), 0);
    vpiPropertySetInteger(adapter_, VPI_P_CONTEXT, 0, Role(s_));
    vpiPropertySetInteger(adapter_, VPI_P_ON_SUCCESS, 0, OnSuccessValue(s_));
    vpiPropertySetInteger(adapter_, VPI_P_TXN_RULE, 0, kTransactionRule);
    vpiPropertySetInteger(adapter_, VPI_P_SCOPE, 0, s_.scope);
    if (s_.retries != 0) {
      vpiPropertySetInteger(adapter_, VPI_P_RETRY, 0, 1);
      vpiPropertySetInteger(adapter_, VPI_P_RETRY_COUNT, 0, int(s_.retries));
      vpiPropertySetInteger(adapter_, VPI_P_RETRY_INTERVAL, 0, int(s_.retryWait));
    }
    if (s_.messages) vpiPropertySetPtr(adapter_, VPI_P_MSG_COLL, 0, s_.messages);
    if (int rc = ops_->ValidateProperties(adapter_); rc < 0) return Fail(failure, rc, Text(adapter_));
    if (!ShareConnection() && !Connect(failure)) return false;
    conn_ = shared_->conn;
    if (int rc = ops_->OnNotify(adapter_, s_.input ? kNotifyGetStart : kNotifyPutStart, 0, conn_); rc < 0)
      return Fail(failure, rc, Text(adapter_));
    started_ = true;
    ops_->BeginTransaction(adapter_, conn_);
    return true;
  }

  Transfer DoGet(uint32_t unit, bool burst) override {
    Transfer t;
    VPIOBJ out = nullptr;
    if (vpiPropertyGetObject(adapter_, VPI_P_OUTPUT_STREAM, 0, &out) != 0) {
      t.rc = -20;
      return t;
    }
    vpiStreamSetSize(out, 0);
    for (;;) {
      int rc = ops_->Get(adapter_, conn_);
      int available = 0;
      vpiPropertyGetInteger(adapter_, VPI_P_MSG_AVAILABLE, 0, &available);
      // A triggered card's collection at its end ends the get.
      if (rc == VPI_MSGCOLL_END) break;
      if (rc < 0) {
        t.rc = rc;
        t.message = Text(adapter_);
        break;
      }
      if (available != 1) break;
      ++t.records;
      if (unit != 0 && t.records >= unit) {
        t.more = burst;
        break;
      }
    }
    t.cleanup = true;
    uint32_t size = 0;
    vpiStreamGetSize(out, &size);
    if (t.rc >= 0 && size != 0) {
      t.data = std::malloc(size);
      uint32_t got = 0;
      vpiStreamSeek(out, 0, 0);
      if (t.data == nullptr || vpiStreamRead(out, t.data, size, &got) != 0) {
        std::free(t.data);
        t.data = nullptr;
        t.rc = VPI_E_MEMORY;
      } else {
        t.length = got;
      }
    }
    vpiStreamSetSize(out, 0);
    return t;
  }

  Transfer DoPut(const void* data, uint32_t length) override {
    Transfer t;
    VPIOBJ in = nullptr;
    if (vpiPropertyGetObject(adapter_, VPI_P_INPUT_STREAM, 0, &in) != 0) {
      t.rc = -20;
      return t;
    }
    vpiStreamSetSize(in, 0);
    if (length != 0 && vpiStreamWrite(in, data, length) != 0) {
      t.rc = VPI_E_MEMORY;
      return t;
    }
    vpiStreamSeek(in, 0, 0);
    t.rc = ops_->Put(adapter_, conn_);
    if (t.rc < 0) t.message = Text(adapter_);
    t.cleanup = true;
    return t;
  }

  void ForceRollback() override { s_.rollback = true; }

  Transfer DoSettle(int code, bool) override {
    Transfer t;
    int backOut = code != 0 && s_.rollback ? 1 : 0;
    t.rc = ops_->EndTransaction(adapter_, conn_, backOut);
    if (t.rc < 0) t.message = Text(adapter_);
    else ops_->BeginTransaction(adapter_, conn_);
    endedWell_ = code == 0 && t.rc >= 0;
    return t;
  }

 private:
  static std::string Text(VPIOBJ obj) {
    const char* text = nullptr;
    int n = 0;
    if (vpiPropertyGetText(obj, VPI_P_ERRTEXT, 0, &text, &n) != 0 || text == nullptr) return "";
    return std::string(text, size_t(n));
  }

  // Takes the first connection of this run's cards of the library that the
  // adapter's comparison accepts; false when there is none.
  bool ShareConnection() {
    if (s_.run == nullptr) return false;
    std::vector<std::shared_ptr<SharedConnection>> candidates;
    {
      OpenConnections& open = Connections();
      std::lock_guard<std::mutex> hold(open.mu);
      for (const auto& e : open.entries)
        if (e.lib == &lib_ && e.run == s_.run)
          if (auto c = e.conn.lock(); c && c->connected) candidates.push_back(std::move(c));
    }
    // The comparison may ask the queue manager; no lock is held meanwhile.
    for (auto& c : candidates) {
      int verdict = -2;
      if (ops_->CompareConnection(adapter_, c->conn, &verdict) == 0 && verdict == 0) {
        shared_ = std::move(c);
        return true;
      }
    }
    return false;
  }

  // A connection of the card's own, offered to the run's later cards.
  bool Connect(Transfer* failure) {
    void* c = nullptr;
    if (int rc = lib_.config->CreateConnectionInstance(&c); rc != 0 || c == nullptr)
      return Fail(failure, rc ? rc : VPI_E_MEMORY, "no connection object");
    auto* connOps = static_cast<const ConnectionOps*>(vpiObjectGetTable(static_cast<VPIOBJ>(c)));
    if (connOps == nullptr || connOps->size != sizeof(ConnectionOps)) {
      lib_.config->DestroyConnectionInstance(c);
      return Fail(failure, -20, "connection has no operation table");
    }
    auto made = std::make_shared<SharedConnection>(lib_, static_cast<VPIOBJ>(c), connOps);
    if (int rc = connOps->Connect(made->conn, adapter_); rc < 0) return Fail(failure, rc, Text(adapter_));
    made->connected = true;
    shared_ = made;
    if (s_.run != nullptr) {
      OpenConnections& open = Connections();
      std::lock_guard<std::mutex> hold(open.mu);
      open.entries.push_back({&lib_, s_.run, made});
    }
    return true;
  }

  static void ForgetEndedConnections() {
    OpenConnections& open = Connections();
    std::lock_guard<std::mutex> hold(open.mu);
    open.entries.erase(std::remove_if(open.entries.begin(), open.entries.end(),
                                      [](const OpenConnections::Entry& e) { return e.conn.expired(); }),
                       open.entries.end());
  }

  const DescriptorLibrary& lib_;
  CardSettings s_;
  VPIOBJ map_ = nullptr;
  VPIOBJ adapter_ = nullptr;
  std::shared_ptr<SharedConnection> shared_;
  VPIOBJ conn_ = nullptr;  // shared_'s connection once started
  const AdapterOps* ops_ = nullptr;
  bool started_ = false;
  // The last settlement had the run's success (0) and went through; a card
  // never settled belongs to a run that ended before its clean-up.
  bool endedWell_ = false;
};

// ---- Adapter classes ----------------------------------------------------------

class ClassSession : public CardSession {
 public:
  ClassSession(const DescriptorLibrary& lib, CardSettings s) : lib_(lib), s_(std::move(s)) {}

  ~ClassSession() override {
    // The adapter goes first: stopping its get or put may still use the
    // connection, which is closed after it.
    try {
      if (adapter_ && con_ && started_) adapter_->OnNotify(s_.input ? kNotifyGetStop : kNotifyPutStop, 0, con_);
    } catch (const CVpiException&) {
    }
    if (adapter_) lib_.config->DestroyAdapterInstance(static_cast<CVpiBase*>(adapter_));
    if (con_) {
      try {
        if (connected_) con_->Disconnect();
      } catch (const CVpiException&) {
      }
      lib_.config->DestroyConnectionInstance(static_cast<CVpiBase*>(con_));
    }
    // Once the adapter holds the event's messages it settles them; before
    // that nobody took them, and they go back to their listener.
    if (s_.messages && !messagesHandedOver_) vpiMsgCollGiveBack(s_.messages);
    else if (s_.messages) vpiMsgCollDestroy(s_.messages);
  }

  bool Start(Transfer* failure) {
    map_.SetInt(VPI_P_MAP_TRACE_MODE, 1);
    map_.SetInt(VPI_P_MAP_INSTANCE, int(s_.mapInstance));
    map_.SetText(VPI_P_MAP_PATH, s_.mapPath);
    card_ = std::make_unique<CVpiCard>(&map_);
    card_->SetInt(VPI_P_CARD_NUMBER, s_.cardNumber);
    card_->SetInt(VPI_P_CARD_DIRECTION, s_.input ? 1 : 0);
    card_->SetInt(VPI_P_CARD_MODE, s_.integral ? 1 : 0);
    void* made = nullptr;
    if (int rc = lib_.config->CreateAdapterInstance(&made, static_cast<CVpiBase*>(card_.get())); rc != 0 || !made)
      return Fail(failure, rc ? rc : -10, "the adapter object could not be made");
    adapter_ = static_cast<CVpiAdapter*>(static_cast<CVpiBase*>(made));
    adapter_->SetText(VPI_P_COMMAND, s_.command);
    adapter_->SetInt(VPI_P_CONTEXT, Role(s_));
    adapter_->SetInt(VPI_P_ON_SUCCESS, OnSuccessValue(s_));
    adapter_->SetInt(VPI_P_TXN_RULE, kTransactionRule);
    adapter_->SetInt(VPI_P_SCOPE, s_.scope);
    if (s_.retries != 0) {
      adapter_->SetInt(VPI_P_RETRY, 1);
      adapter_->SetInt(VPI_P_RETRY_COUNT, int(s_.retries));
      adapter_->SetInt(VPI_P_RETRY_INTERVAL, int(s_.retryWait));
    }
    if (s_.messages) {
      adapter_->SetPtr(VPI_P_MSG_COLL, s_.messages);
      messagesHandedOver_ = true;
    }
    try {
      adapter_->ValidateProperties();
      void* c = nullptr;
      if (int rc = lib_.config->CreateConnectionInstance(&c); rc != 0 || !c)
        return Fail(failure, rc ? rc : -10, "the connection object could not be made");
      con_ = static_cast<CVpiConnection*>(static_cast<CVpiBase*>(c));
      con_->Connect(*adapter_);
      connected_ = true;
      adapter_->OnNotify(s_.input ? kNotifyGetStart : kNotifyPutStart, 0, con_);
      started_ = true;
      adapter_->BeginTransaction(*con_);
    } catch (const CVpiException& e) {
      return Fail(failure, e.GetRC(), Text(e));
    } catch (...) {
      return Fail(failure, -1, base::CaughtReason("adapter"));
    }
    return true;
  }

  Transfer DoGet(uint32_t unit, bool burst) override {
    Transfer t;
    CVpiStream& out = adapter_->OutputStream();
    out.SetSize(0);
    try {
      for (;;) {
        adapter_->Get(*con_);
        if (adapter_->GetInt(VPI_P_MSG_AVAILABLE) != 1) break;
        ++t.records;
        if (unit != 0 && t.records >= unit) {
          t.more = burst;
          break;
        }
      }
    } catch (const CVpiException& e) {
      t.rc = e.GetRC() < 0 ? e.GetRC() : -1;
      t.message = Text(e);
    } catch (...) {
      // Only the platform's exception is part of the classes' interface:
      // any other one is the card's failure too, never the server's end.
      t.rc = -1;
      t.message = base::CaughtReason("adapter");
    }
    t.cleanup = true;
    size_t size = size_t(out.GetSize());
    if (t.rc >= 0 && size != 0) {
      t.data = std::malloc(size);
      if (t.data == nullptr) {
        t.rc = -10;
      } else {
        out.Seek(0, 0);
        t.length = uint32_t(out.Read(t.data, size));
      }
    }
    out.SetSize(0);
    return t;
  }

  Transfer DoPut(const void* data, uint32_t length) override {
    Transfer t;
    CVpiStream& in = adapter_->InputStream();
    in.SetSize(0);
    if (length != 0) in.Write(data, length);
    in.Seek(0, 0);
    try {
      adapter_->Put(*con_);
    } catch (const CVpiException& e) {
      t.rc = e.GetRC() < 0 ? e.GetRC() : -1;
      t.message = Text(e);
    } catch (...) {
      // Only the platform's exception is part of the classes' interface:
      // any other one is the card's failure too, never the server's end.
      t.rc = -1;
      t.message = base::CaughtReason("adapter");
    }
    t.cleanup = true;
    return t;
  }

  void ForceRollback() override { s_.rollback = true; }

  Transfer DoSettle(int code, bool) override {
    Transfer t;
    try {
      adapter_->EndTransaction(*con_, code != 0 && s_.rollback ? 1 : 0);
      adapter_->BeginTransaction(*con_);
    } catch (const CVpiException& e) {
      t.rc = e.GetRC() < 0 ? e.GetRC() : -1;
      t.message = Text(e);
    } catch (...) {
      // Only the platform's exception is part of the classes' interface:
      // any other one is the card's failure too, never the server's end.
      t.rc = -1;
      t.message = base::CaughtReason("adapter");
    }
    return t;
  }

 private:
  std::string Text(const CVpiException& e) const {
    std::string text = adapter_ ? adapter_->GetText(VPI_P_ERRTEXT) : "";
    if (text.empty() && e.GetText() != nullptr) text = e.GetText();
    return text;
  }

  const DescriptorLibrary& lib_;
  CardSettings s_;
  CVpiMap map_;
  std::unique_ptr<CVpiCard> card_;
  CVpiAdapter* adapter_ = nullptr;
  CVpiConnection* con_ = nullptr;
  bool connected_ = false;
  bool started_ = false;
  bool messagesHandedOver_ = false;  // the adapter holds the event's collection
};

}  // namespace

std::unique_ptr<CardSession> OpenObjectSession(const DescriptorLibrary& lib, CardSettings s,
                                               Transfer* failure) {
  if (lib.adapterTable != nullptr) {
    auto table = std::make_unique<TableSession>(lib, std::move(s));
    if (!table->Start(failure)) return nullptr;
    return table;
  }
  auto classes = std::make_unique<ClassSession>(lib, std::move(s));
  if (!classes->Start(failure)) return nullptr;
  return classes;
}

}  // namespace qrx::adapters
