// Administration commands the daemon serves to kxadm: queue managers and
// queue definitions. Messages are put and got through the ordinary calls.
//
//   qmgrs                              list queue managers ("*" marks the default)
//   define-qmgr NAME                   create a queue manager (the default
//                                      when there is none yet)
//   define QMGR QUEUE [ATTR=VALUE...]  create a queue ("" as QMGR: the default)
//   alter QMGR QUEUE ATTR=VALUE...     change attributes
//   delete QMGR QUEUE                  remove a queue and its messages (not while open)
//   list QMGR                          queues with depth and attributes
//   stop                               end the daemon
// Attributes: persistence=0|1 priority=0..9 maxdepth=N maxlength=N
//             put=enabled|inhibited get=enabled|inhibited
#include <cstdlib>

#include "platform/kx/engine.h"

namespace kx {
namespace {

bool ParseInt(const std::string& s, int64_t lo, int64_t hi, int32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end || v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Applies ATTR=VALUE words; the first word that does not fit is the error.
std::string ApplyAttributes(const std::vector<std::string>& words, size_t from, QueueDef* q) {
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    size_t eq = w.find('=');
    std::string key = w.substr(0, eq), value = eq == std::string::npos ? "" : w.substr(eq + 1);
    bool ok = eq != std::string::npos;
    if (!ok) {
    } else if (key == "persistence") {
      ok = ParseInt(value, 0, 1, &q->def_persistence);
    } else if (key == "priority") {
      ok = ParseInt(value, 0, 9, &q->def_priority);
    } else if (key == "maxdepth") {
      ok = ParseInt(value, 1, 100000000, &q->max_depth);
    } else if (key == "maxlength") {
      ok = ParseInt(value, 0, 104857600, &q->max_msg_length);
    } else if (key == "put" || key == "get") {
      ok = value == "enabled" || value == "inhibited";
      (key == "put" ? q->put_inhibited : q->get_inhibited) = value == "inhibited";
    } else {
      ok = false;
    }
    if (!ok) return "bad attribute: " + w;
  }
  return {};
}

}  // namespace

Codes Engine::Admin(const std::vector<std::string>& words, std::string* reply, bool* stop_daemon) {
  Codes fail{KXCC_FAILED, KXRC_OPTIONS_ERROR};
  if (words.empty()) {
    *reply = "no command";
    return fail;
  }
  const std::string& verb = words[0];
  if (verb == "stop") {
    *stop_daemon = true;
    *reply = "stopping";
    return {};
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (verb == "qmgrs") {
    for (auto& [name, qm] : qmgrs_) *reply += (name == default_ ? "* " : "  ") + name + "\n";
    return {};
  }
  if (verb == "define-qmgr" && words.size() == 2) {
    if (!ValidQmgrName(words[1])) {
      *reply = "not a valid queue manager name: " + words[1];
      return fail;
    }
    if (Find(words[1])) {
      *reply = "queue manager exists: " + words[1];
      return fail;
    }
    std::string error;
    if (!CreateQmgr(words[1], &error)) {
      *reply = error;
      return {KXCC_FAILED, KXRC_STORAGE_ERROR};
    }
    *reply = "queue manager " + words[1] + " defined";
    if (default_.empty() || !Find(default_)) {  // the first one becomes the default
      SetDefault(words[1]);
      *reply += " as the default";
    }
    return {};
  }
  Codes codes;
  *reply = AdminQueue(words, &codes);
  return codes;
}

std::string Engine::AdminQueue(const std::vector<std::string>& words, Codes* codes) {
  *codes = {KXCC_FAILED, KXRC_OPTIONS_ERROR};
  const std::string& verb = words[0];
  if (words.size() < 2) return "usage: " + verb + " QMGR ...";
  QueueManager* qm = Find(words[1].empty() ? default_ : words[1]);
  if (!qm) {
    *codes = {KXCC_FAILED, KXRC_UNKNOWN_QMGR};
    return "no queue manager " + words[1];
  }
  if (verb == "list" && words.size() == 2) {
    std::string out;
    for (auto& [name, q] : qm->queues) {
      out += name + " depth=" + std::to_string(q.depth) +
             " persistence=" + std::to_string(q.def.def_persistence) +
             " priority=" + std::to_string(q.def.def_priority) +
             " maxdepth=" + std::to_string(q.def.max_depth) +
             " maxlength=" + std::to_string(q.def.max_msg_length) +
             " put=" + (q.def.put_inhibited ? "inhibited" : "enabled") +
             " get=" + (q.def.get_inhibited ? "inhibited" : "enabled") + "\n";
    }
    *codes = {};
    return out;
  }
  if (words.size() < 3) return "usage: " + verb + " QMGR QUEUE ...";
  const std::string& name = words[2];
  auto it = qm->queues.find(name);
  if (verb == "define" || verb == "alter") {
    if (verb == "define" && it != qm->queues.end()) return "queue exists: " + name;
    if (verb == "alter" && it == qm->queues.end()) {
      *codes = {KXCC_FAILED, KXRC_UNKNOWN_OBJECT};
      return "no queue " + name;
    }
    if (!ValidQueueName(name)) return "not a valid queue name: " + name;
    QueueDef def = it == qm->queues.end() ? QueueDef{} : it->second.def;
    def.name = name;
    std::string error = ApplyAttributes(words, 3, &def);
    if (!error.empty()) return error;
    bool ok = qm->store->Work() && qm->store->SaveQueue(def) && FlushNow(*qm);
    if (!ok) {
      qm->store->Failed();
      *codes = {KXCC_FAILED, KXRC_STORAGE_ERROR};
      return "store failed: " + qm->store->last_error();
    }
    qm->queues[name].def = def;
    *codes = {};
    changed_.notify_all();  // a get that was inhibited may go on
    return "queue " + name + (verb == "define" ? " defined" : " altered");
  }
  if (verb == "delete" && words.size() == 3) {
    if (it == qm->queues.end()) {
      *codes = {KXCC_FAILED, KXRC_UNKNOWN_OBJECT};
      return "no queue " + name;
    }
    if (it->second.open_count > 0) return "queue in use: " + name;
    bool ok = qm->store->Work() && qm->store->DeleteQueue(name) && FlushNow(*qm);
    if (!ok) {
      qm->store->Failed();
      *codes = {KXCC_FAILED, KXRC_STORAGE_ERROR};
      return "store failed: " + qm->store->last_error();
    }
    qm->queues.erase(it);
    *codes = {};
    return "queue " + name + " deleted";
  }
  return "unknown command: " + verb;
}

}  // namespace kx
