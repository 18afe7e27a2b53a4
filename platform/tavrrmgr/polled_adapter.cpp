// The two object families of polled adapters (see polled_adapter.h).
#include "polled_adapter.h"

#include <cstring>

#include "platform/qrixpi.h"
#include "platform/qrixpi_objects.h"

namespace qrx::rm {
namespace {

// Notification codes and the role of a watch's trigger card.
constexpr int kListenStart = 5;
constexpr int kListenStop = 6;
constexpr int kRoleTrigger = 15;
constexpr int kKeepMessages = 1;
constexpr int kOwnTraceOptions = 1;  // map trace mode: the adapter's own options


// The length is bounded by the field's size, so a resource that fills the whole array without a
// terminating zero is still read within it.
std::string CommandOf(const CARDINFO& card) {
  return std::string(card.szResource, strnlen(card.szResource, sizeof card.szResource));
}

// ---- Class adapters ----------------------------------------------------------

class ClassAdapter : public PolledAdapter {
 public:
  ClassAdapter(const AdapterConfig& config, const CARDINFO& card, const std::string& mapPath)
      : config_(config), card_(&map_) {
    map_.SetText(VPI_P_MAP_PATH, mapPath);
    map_.SetInt(VPI_P_MAP_TRACE_MODE, kOwnTraceOptions);
    card_.SetInt(VPI_P_CARD_NUMBER, card.wCardNumber);
    card_.SetInt(VPI_P_CARD_DIRECTION, 1);
    card_.SetInt(VPI_P_CARD_MODE, card.bIntegral ? 1 : 0);
  }
  ~ClassAdapter() override {
    // Stop is called here and not left to the base class: it reaches Notify and Disconnect through
    // virtual calls, which need this class's part of the object still alive.
    Stop();
    // The adapter goes before its connection: a listening adapter's threads
    // use the connection until the adapter is gone.
    if (adapter_ != nullptr) config_.DestroyAdapterInstance(static_cast<CVpiBase*>(adapter_));
    if (connection_ != nullptr) config_.DestroyConnectionInstance(static_cast<CVpiBase*>(connection_));
  }

  // Offers the class card; false when the library refused it.
  bool Create(const CARDINFO& card, std::string* error) {
    void* out = nullptr;
    if (config_.CreateAdapterInstance(&out, static_cast<CVpiBase*>(&card_)) != 0 || out == nullptr) return false;
    // The library hands the object over as an untyped pointer to its CVpiBase part, so it is cast
    // back to that type first and only then down to the adapter.
    adapter_ = static_cast<CVpiAdapter*>(static_cast<CVpiBase*>(out));
    adapter_->SetText(VPI_P_COMMAND, CommandOf(card));
    adapter_->SetInt(VPI_P_CONTEXT, kRoleTrigger);
    adapter_->SetInt(VPI_P_ON_SUCCESS, kKeepMessages);
    adapter_->SetInt(VPI_P_SCOPE, card.wScopeSetting);
    adapter_->SetInt(VPI_P_RETRY, card.bRetry ? 1 : 0);
    adapter_->SetInt(VPI_P_RETRY_COUNT, card.wRetryCount);
    adapter_->SetInt(VPI_P_RETRY_INTERVAL, card.wRetryInterval);
    // A card that fails validation still returns true, with the error filled in: the library did
    // make an adapter, and Open must report the failure instead of trying the other family.
    if (Call([&] { adapter_->ValidateProperties(); }) != 0) *error = ErrorText();
    return true;
  }
  int NewConnection(std::string* error) override {
    // A connection object from an earlier Start is used again; it lives until the destructor.
    if (connection_ != nullptr) return 0;
    void* out = nullptr;
    if (config_.CreateConnectionInstance(&out) != 0 || out == nullptr) {
      *error = "no connection object";
      return -10;
    }
    connection_ = static_cast<CVpiConnection*>(static_cast<CVpiBase*>(out));
    return 0;
  }
  int Connect() override { return Call([&] { connection_->Connect(*adapter_); }); }
  int Notify(int code) override { return Call([&] { adapter_->OnNotify(code, 0, connection_); }); }
  void Disconnect() override { Call([&] { connection_->Disconnect(); }); }

  Heard Listen(VPIMSGCOLL into, int* rc) override {
    adapter_->SetPtr(VPI_P_MSG_COLL, into);
    // The result is judged by the collection's growth, not by the code alone: with 3 messages
    // before and 4 after it is kAdded, with 3 and 3 it is kNothing.
    int before = Count(into);
    *rc = 0;
    Call([&] { *rc = adapter_->Listen(*connection_); });
    // The collection is the caller's and is lent for this one call, so the adapter must not keep
    // the pointer afterwards.
    adapter_->SetPtr(VPI_P_MSG_COLL, nullptr);
    if (*rc < 0) return Heard::kFailed;
    // 0: one id was moved from the adapter's queue of ids; 1: none waits.
    return Count(into) > before ? Heard::kAdded : Heard::kNothing;
  }

  // Gives "text (7)" when the adapter has a text and "code 7" when it has none; without an adapter
  // it is "code 0".
  std::string ErrorText() override {
    std::string text = adapter_ ? adapter_->GetText(VPI_P_ERRTEXT) : std::string();
    int code = adapter_ ? adapter_->GetInt(VPI_P_RC) : 0;
    return text.empty() ? "code " + std::to_string(code) : text + " (" + std::to_string(code) + ")";
  }

  static int Count(VPIMSGCOLL coll) {
    int n = 0;
    vpiMsgCollGetCount(coll, &n);
    return n;
  }
  // Runs an operation that reports failures by exception; its code, else 0.
  template <class F>
  int Call(F body) {
    try {
      body();
      return 0;
    } catch (const CVpiException& e) {
      // ErrorText reads the code from the adapter, so the exception's code is stored there, unless
      // the adapter has already set one of its own.
      if (adapter_ != nullptr && adapter_->GetInt(VPI_P_RC) == 0) adapter_->SetInt(VPI_P_RC, e.GetRC());
      // An exception that carries code 0 becomes -1, as 0 would tell the caller that the operation
      // succeeded.
      return e.GetRC() != 0 ? e.GetRC() : -1;
    } catch (...) {
      return -2;
    }
  }

  // Held by reference and used again in the destructor, so the configuration must outlive the
  // adapter.
  const AdapterConfig& config_;
  // Must stay declared before card_, whose constructor is given this member's address.
  CVpiMap map_;
  CVpiCard card_;
  CVpiAdapter* adapter_ = nullptr;
  CVpiConnection* connection_ = nullptr;
};

// ---- Table adapters ------------------------------------------------------------

using AdapterOperations = VpiAdapterOperations;
using ConnectionOperations = VpiConnectionOperations;

// Drives adapters through tables of C functions. Create checks the adapter's table and
// NewConnection the connection's, so the other operations call through ops_ and con_ without
// checks and must come after both.
class TableAdapter : public PolledAdapter {
 public:
  explicit TableAdapter(const AdapterConfig& config) : config_(config) {}
  ~TableAdapter() override {
    Stop();
    if (adapter_ != nullptr) config_.DestroyAdapterInstance(adapter_);
    if (connection_ != nullptr) config_.DestroyConnectionInstance(connection_);
    // The map goes last, because the adapter was made for a card object taken from it.
    if (map_ != nullptr) vpiObjectDestroy(map_);
  }

  // On failure, whatever was made so far stays in the members, and the destructor releases it when
  // Open drops the object.
  bool Create(const CARDINFO& card, const std::string& mapPath, std::string* error) {
    VPIOBJ cardObject = nullptr;
    if (vpiMapCreateAllObjects(&map_, mapPath.c_str(), nullptr, &card, 1, nullptr, nullptr) != 0 ||
        vpiPropertySetInteger(map_, VPI_P_MAP_TRACE_MODE, 0, kOwnTraceOptions) != 0 ||
        vpiMapGetCardObject(map_, 0, &cardObject) != 0) {
      *error = "no platform card object";
      return false;
    }
    vpiPropertySetInteger(cardObject, VPI_P_CARD_DIRECTION, 0, 1);
    vpiPropertySetInteger(cardObject, VPI_P_CARD_MODE, 0, card.bIntegral ? 1 : 0);
    if (config_.CreateAdapterInstance(reinterpret_cast<void**>(&adapter_), cardObject) != 0 || adapter_ == nullptr) {
      // A failed call may have left something in the pointer; cleared, it is not passed to
      // DestroyAdapterInstance later.
      adapter_ = nullptr;
      *error = "the adapter library made no adapter for the card";
      return false;
    }
    ops_ = static_cast<const AdapterOperations*>(vpiObjectGetTable(adapter_));
    // The size is compared before any entry is read: a table of another size may lay out its
    // entries differently or end before them.
    if (ops_ == nullptr || ops_->size != sizeof(AdapterOperations) || ops_->Listen == nullptr ||
        ops_->ValidateProperties == nullptr || ops_->OnNotify == nullptr) {
      *error = "the adapter has no listen operation";
      return false;
    }
    std::string command = CommandOf(card);
    // The chain stops at the first property that is refused, so later ones are then not set.
    bool set = vpiPropertySetText(adapter_, VPI_P_COMMAND, 0, command.c_str(), 0) == 0 &&
               vpiPropertySetInteger(adapter_, VPI_P_CONTEXT, 0, kRoleTrigger) == 0 &&
               vpiPropertySetInteger(adapter_, VPI_P_ON_SUCCESS, 0, kKeepMessages) == 0 &&
               vpiPropertySetInteger(adapter_, VPI_P_SCOPE, 0, card.wScopeSetting) == 0 &&
               vpiPropertySetInteger(adapter_, VPI_P_RETRY, 0, card.bRetry ? 1 : 0) == 0 &&
               vpiPropertySetInteger(adapter_, VPI_P_RETRY_COUNT, 0, card.wRetryCount) == 0 &&
               vpiPropertySetInteger(adapter_, VPI_P_RETRY_INTERVAL, 0, card.wRetryInterval) == 0;
    if (!set) {
      *error = "the adapter's properties cannot be set";
      return false;
    }
    // Unlike in the class family, a failed validation returns false here; Open has no further
    // family to try, so both cases end in a null result with the error text.
    if (ops_->ValidateProperties(adapter_) != 0) {
      *error = ErrorText();
      return false;
    }
    return true;
  }

  int NewConnection(std::string* error) override {
    if (connection_ == nullptr) {
      if (config_.CreateConnectionInstance(reinterpret_cast<void**>(&connection_)) != 0 || connection_ == nullptr) {
        connection_ = nullptr;
        *error = "no connection object";
        return -10;
      }
      con_ = static_cast<const ConnectionOperations*>(vpiObjectGetTable(connection_));
    }
    // Checked on each call, not just when the connection is made: a connection whose table was
    // refused stays in connection_, and a second Start must refuse it again.
    if (con_ == nullptr || con_->size != sizeof(ConnectionOperations) || con_->Connect == nullptr ||
        con_->Disconnect == nullptr) {
      *error = "the connection has no connect operation";
      return -20;
    }
    return 0;
  }
  int Connect() override { return con_->Connect(connection_, adapter_); }
  int Notify(int code) override { return ops_->OnNotify(adapter_, code, 0, connection_); }
  void Disconnect() override { con_->Disconnect(connection_); }

  Heard Listen(VPIMSGCOLL into, int* rc) override {
    vpiPropertySetPtr(adapter_, VPI_P_MSG_COLL, 0, into);
    *rc = ops_->Listen(adapter_, connection_);
    // Starts at 0, so a property that cannot be read counts as no message.
    int available = 0;
    vpiPropertyGetInteger(adapter_, VPI_P_MSG_AVAILABLE, 0, &available);
    vpiPropertySetPtr(adapter_, VPI_P_MSG_COLL, 0, nullptr);
    // 0 with the message-available property set: one message reported; 0
    // without it: none waits now; 1: one passed over, more may follow.
    if (*rc < 0) return Heard::kFailed;
    if (*rc == 1) return Heard::kPassed;
    return available == 1 ? Heard::kAdded : Heard::kNothing;
  }

  std::string ErrorText() override {
    int code = 0;
    const char* text = nullptr;
    int length = 0;
    if (adapter_ != nullptr) vpiPropertyGetInteger(adapter_, VPI_P_RC, 0, &code);
    if (adapter_ != nullptr && vpiPropertyGetText(adapter_, VPI_P_ERRTEXT, 0, &text, &length) == 0 && length > 0)
      return std::string(text, size_t(length)) + " (" + std::to_string(code) + ")";
    return "code " + std::to_string(code);
  }


 private:
  const AdapterConfig& config_;
  VPIOBJ map_ = nullptr;
  VPIOBJ adapter_ = nullptr;
  VPIOBJ connection_ = nullptr;
  const AdapterOperations* ops_ = nullptr;
  const ConnectionOperations* con_ = nullptr;
};

}  // namespace

// Makes the connection object, connects it and then sends the listen-start notice. A failure of
// NewConnection returns at once and keeps the message it wrote; later failures take theirs from
// ErrorText.
int PolledAdapter::Start(std::string* error) {
  int rc = NewConnection(error);
  if (rc != 0) return rc;
  rc = Connect();
  if (rc == 0) {
    // Set before the notice is sent, so that a refused notice still leads Stop to disconnect.
    connected_ = true;
    rc = Notify(kListenStart);
  }
  // The error text is read before Stop, whose own calls to the adapter and connection could change
  // the code it is built from.
  if (rc != 0) {
    *error = ErrorText();
    Stop();
    return rc;
  }
  listening_ = true;
  return 0;
}

// Undoes Start in reverse order, and only the steps that succeeded: after a refused start notice
// it disconnects without sending a stop notice. The flags are cleared, so a second call, such as
// the destructor's, does nothing.
void PolledAdapter::Stop() {
  if (listening_) Notify(kListenStop);
  listening_ = false;
  if (connected_) Disconnect();
  connected_ = false;
}

std::unique_ptr<PolledAdapter> PolledAdapter::Open(const AdapterConfig& config, const CARDINFO& card,
                                                   const std::string& mapPath, std::string* error) {
  // Must start empty, since a text left by the caller would be taken below for a failed
  // validation.
  error->clear();
  auto byClass = std::make_unique<ClassAdapter>(config, card, mapPath);
  if (byClass->Create(card, error)) {
    // There are three outcomes: true without an error is a usable class adapter, true with an
    // error ends the search, and false moves on to the table family.
    if (!error->empty()) return nullptr;
    return byClass;
  }
  byClass.reset();
  auto byTable = std::make_unique<TableAdapter>(config);
  if (!byTable->Create(card, mapPath, error)) return nullptr;
  return byTable;
}

}  // namespace qrx::rm
