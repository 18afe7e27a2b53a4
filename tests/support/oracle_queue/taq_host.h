// A small host that drives the Oracle queue adapter as the engine and the
// resource manager do: a map and card object, the adapter and connection
// made through t4aq_config, validation, connect, notifications, get, put,
// listen and the transaction end.
#pragma once

#include <memory>
#include <string>

#include "adapter_config.h"
#include "platform/qrixpi_adapter.h"
#include "platform/qrixpi_objects.h"

extern "C" const AdapterConfig t4aq_config;

namespace taqtest {

// A platform message collection, as a host hands one to a card (property 316).
struct Coll {
  VPIMSGCOLL h = vpiMsgCollCreate();
  ~Coll() { vpiMsgCollDestroy(h); }
  int GetCount() const {
    int n = 0;
    vpiMsgCollGetCount(h, &n);
    return n;
  }
  void NewMsg(const void* id, int n, const char* text, int tn) {
    vpiMsgCollNewMsg(h, id, n, text, tn);
  }
  void GotoFirst() { vpiMsgCollGotoFirst(h); }
  int GetNext(std::string* id, std::string* text) {
    const void* i = nullptr;
    const char* t = nullptr;
    int n = 0, tn = 0;
    int rc = vpiMsgCollGetNext(h, &i, &n, &t, &tn);
    if (rc == 0) {
      id->assign(static_cast<const char*>(i), n);
      text->assign(t ? t : "", t ? tn : 0);
    }
    return rc;
  }
};

struct Card {
  CVpiMap map;
  std::unique_ptr<CVpiCard> card;
  CVpiAdapter* adapter = nullptr;
  CVpiConnection* con = nullptr;

  // direction 1 input, 0 output; onSuccess 1 keep, 2 delete.
  Card(const std::string& command, int direction, int onSuccess = 2, int context = 0) {
    map.SetInt(VPI_P_MAP_TRACE_MODE, 1);
    map.SetInt(VPI_P_MAP_INSTANCE, 7);
    card = std::make_unique<CVpiCard>(&map);
    card->SetInt(VPI_P_CARD_DIRECTION, direction);
    card->SetInt(VPI_P_CARD_NUMBER, 1);
    void* out = nullptr;
    if (t4aq_config.CreateAdapterInstance(&out, static_cast<CVpiBase*>(card.get())) == 0)
      adapter = static_cast<CVpiAdapter*>(static_cast<CVpiBase*>(out));
    if (!adapter) return;
    adapter->SetText(VPI_P_COMMAND, command);
    adapter->SetInt(VPI_P_ON_SUCCESS, onSuccess);
    adapter->SetInt(VPI_P_CONTEXT, context);
    adapter->SetInt(VPI_P_SCOPE, 1);
  }
  // The adapter goes first: a listening adapter stops its threads, which use
  // the connection, before the connection is closed.
  ~Card() {
    if (adapter) t4aq_config.DestroyAdapterInstance(static_cast<CVpiBase*>(adapter));
    if (con) {
      try {
        con->Disconnect();
      } catch (...) {
      }
      t4aq_config.DestroyConnectionInstance(static_cast<CVpiBase*>(con));
    }
  }
  // Validation and connection; returns property 0 after a failure, else 0.
  int Open() {
    try {
      adapter->ValidateProperties();
      void* c = nullptr;
      t4aq_config.CreateConnectionInstance(&c);
      con = static_cast<CVpiConnection*>(static_cast<CVpiBase*>(c));
      con->Connect(*adapter);
    } catch (const CVpiException& e) {
      return e.GetRC();
    }
    return 0;
  }
  // Runs a notification; returns the failure code or 0.
  int Notify(int code) {
    try {
      adapter->OnNotify(code, 0, con);
    } catch (const CVpiException& e) {
      return e.GetRC();
    }
    return 0;
  }
  int Put(const std::string& data) {
    CVpiStream& in = adapter->InputStream();
    in.SetSize(0);
    in.Write(data.data(), data.size());
    try {
      adapter->Put(*con);
    } catch (const CVpiException& e) {
      return e.GetRC();
    }
    return 0;
  }
  // Gets until no message comes; returns the card data.
  std::string GetAll(int* count = nullptr) {
    int n = 0;
    for (;;) {
      adapter->Get(*con);
      if (adapter->GetInt(VPI_P_MSG_AVAILABLE) != 1) break;
      ++n;
    }
    if (count) *count = n;
    CVpiStream& out = adapter->OutputStream();
    std::string s(static_cast<size_t>(out.GetSize()), '\0');
    out.Seek(0, 0);
    out.Read(s.data(), s.size());
    return s;
  }
  void End(int rollback = 0) { adapter->EndTransaction(*con, rollback); }
};

}  // namespace taqtest
