// What joins, leaves, check-ins and lock requests of the file-lock registry
// do, one row per promise: real harness processes share one temporary
// folder, and between their commands the test changes the registry files or
// the system's segments as a crash, a reboot or a hand edit would, then
// reads the files, the debug log and the system's segments.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/filelock/tests/registry_peer.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// What one step of a row does.
enum class Do {
  kStart,          // a new harness as peer `peer`, started with `text`; its rc is `value`
  kJoinSmall,      // a new harness joined on a registry of 4 pid slots and 8 lock entries
  kAsk,            // peer `peer` runs `text` ('@' is the data folder): field `key` is `value`
  kKill,           // peer `peer` ends by SIGKILL, as a crash does
  kWriteRecord,    // .tavrShm holds owner `value` and no segment
  kSetRecordUid,   // the owner field of .tavrShm becomes `value`
  kMarkCurrent,    // mark `value` names the segment .tavrShm names now
  kMarkRetired,    // mark `value` names the segment of retired slot 0
  kRemoveMarked,   // the segment of mark `value` goes, as after a reboot
  kMarkedExists,   // the segment of mark `value` still exists
  kMarkedGone,     // the segment of mark `value` is gone
  kRecordIs,       // .tavrShm: InUse byte text[0], owner `value`, segment `key` ("-1" or "any")
  kPidFileIs,      // .tavrPid holds the records of these peers, in order ("-": the placeholder)
  kSlotFree,       // retired slot 0 is free again and its pid copy holds the placeholder
  kLogHas,         // the debug log holds `text`
  kDebugOff,       // peers started from now on run without the debug log
  kNoFile,         // no file `text` stands in the temporary folder
  kKeepPidRecords, // .tavrPid keeps only its first `value` records, as a hand edit would
};

constexpr long kSelf = -2;  // the test's own user id

struct Step {
  Do what;
  int peer = 0;
  std::string text;
  std::string key;
  long value = 0;
};

struct SentenceRow {
  const char* name;
  std::vector<Step> steps;
};

// Shorthands that keep the table readable.
Step Start(int peer, const char* how = "start", long rc = 0) { return {Do::kStart, peer, how, "", rc}; }
Step Small(int peer) { return {Do::kJoinSmall, peer, "", "", 0}; }
Step Ask(int peer, const std::string& cmd, const char* key, long value) { return {Do::kAsk, peer, cmd, key, value}; }
Step Rc(int peer, const std::string& cmd, long rc) { return Ask(peer, cmd, "rc", rc); }
Step Result(int peer, const std::string& cmd, long result) { return Ask(peer, cmd, "result", result); }
Step Kill(int peer) { return {Do::kKill, peer, "", "", 0}; }
Step Mark(Do what, long mark) { return {what, 0, "", "", mark}; }
Step Record(const char* inUse, long uid, const char* id) { return {Do::kRecordIs, 0, inUse, id, uid}; }
Step PidFile(const char* peers) { return {Do::kPidFileIs, 0, peers, "", 0}; }
Step Log(const char* text) { return {Do::kLogHas, 0, text, "", 0}; }
Step Owner(Do what, long uid) { return {what, 0, "", "", uid}; }
Step SlotFree() { return {Do::kSlotFree, 0, "", "", 0}; }
Step DebugOff() { return {Do::kDebugOff, 0, "", "", 0}; }
Step NoFile(const char* name) { return {Do::kNoFile, 0, name, "", 0}; }

const SentenceRow kRows[] = {
    {"an_id_file_naming_an_owner_without_a_segment_refuses_the_join_with_182_and_stays_as_it_was",
     {Owner(Do::kWriteRecord, kSelf), Start(0, "start nojoin"), Rc(0, "open", 182),
      Record("N", kSelf, "-1"), Ask(0, "state", "id", -1),
      Log("Error - doOpenShm(); Missing Shm Id or Bad Uid In File: "),
      Log("Error - openShm(); Unable To Process Shared Memory, Exiting.")}},
    {"a_leave_while_no_segment_is_in_use_reports_141_and_clears_the_in_use_byte",
     {Start(0, "start nojoin"), Rc(0, "close 1", 141), Record("N", -1, "-1"),
      Log("Error - closeShm(); Read empty SHMID From File .tavrShm")}},
    // Only the recorded owner may remove the segment: the last leave of a
    // registry recorded as another user's leaves it to the next user.
    {"the_last_leave_of_a_registry_recorded_as_another_users_reports_174_and_leaves_the_segment",
     {Start(0), Mark(Do::kMarkCurrent, 0), Owner(Do::kSetRecordUid, 12345), Rc(0, "close 1", 174),
      Mark(Do::kMarkedExists, 0), Log("Error - doCloseShm(): Last Entry; Shm Owner Uid: 12345, Proc Uid: "),
      Start(1), Ask(1, "state", "pids", 1), Rc(1, "close 1", 0), Mark(Do::kMarkedGone, 0),
      Record("N", -1, "-1")}},
    // The system's owner of the segment is the one that counts (only it may
    // remove it): a join sets the id file's owner to it instead of failing.
    {"a_join_finding_the_id_files_owner_unlike_the_segments_takes_the_segments_owner",
     {Start(0), Owner(Do::kSetRecordUid, 12345), Start(1), Record("N", kSelf, "any"),
      Ask(1, "state", "pids", 2),
      Log("Info - doOpenShm(); Owner Uid In File: "), Rc(0, "close 1", 0), Rc(1, "close 1", 0)}},
    {"a_check_in_drops_processes_that_died_registered_with_their_locks_and_keeps_the_pid_file",
     {Start(0), Start(1), Result(1, "lock w @/f", 4), Kill(1), Rc(0, "close 0", 0), Ask(0, "state", "pids", 1),
      Ask(0, "state", "locks", 0), PidFile("0 1"), Result(0, "lock w @/f", 4), Rc(0, "close 1", 0)}},
    {"the_middle_of_three_registered_processes_leaves_and_the_last_record_takes_its_place",
     {Start(0), Start(1), Start(2), PidFile("0 1 2"), Rc(1, "close 1", 0), PidFile("0 2"), Rc(0, "close 1", 0),
      PidFile("2"), Rc(2, "close 1", 0), PidFile("-")}},
    {"the_first_join_after_the_last_leave_writes_over_the_placeholder_record",
     {Start(0), Rc(0, "close 1", 0), PidFile("-"), Start(1), PidFile("1"), Rc(1, "close 1", 0)}},
    {"the_process_past_the_last_pid_slot_grows_the_list_and_the_others_follow_at_their_next_request",
     {Small(0), Small(1), Small(2), Small(3), Mark(Do::kMarkCurrent, 0), Ask(0, "state", "pids", 4), Small(4),
      Ask(4, "state", "pids", 5), Mark(Do::kMarkRetired, 1), Mark(Do::kMarkedExists, 1), Result(0, "lock w @/f", 4),
      Result(3, "lock w @/f", 6), Ask(3, "state", "pids", 5), Rc(0, "close 1", 0), Rc(1, "close 1", 0),
      Rc(2, "close 1", 0), Rc(3, "close 1", 0), Rc(4, "close 1", 0), Mark(Do::kMarkedGone, 0)}},
    {"a_leave_takes_every_lock_of_its_process_wherever_it_stands_and_the_others_keep_theirs",
     {Start(0), Start(1), Result(0, "lock w @/f1", 4), Result(1, "lock w @/g1", 4), Result(0, "lock w @/f2", 4),
      Result(1, "lock w @/g2", 4), Result(0, "lock w @/f3", 4), Result(1, "lock w @/g3", 4),
      Rc(0, "close 1", 0), Ask(1, "state", "locks", 3), Start(2), Result(2, "lock w @/g1", 6),
      Result(2, "lock w @/g2", 6), Result(2, "lock w @/g3", 6), Result(2, "lock w @/f1", 4),
      Result(2, "lock w @/f2", 4), Result(2, "lock w @/f3", 4), Rc(1, "close 1", 0), Rc(2, "close 1", 0)}},
    {"a_retired_segment_whose_listed_processes_all_ended_goes_at_the_next_first_join_freeing_its_slot",
     {Small(0), Small(1), Ask(0, "many 9 @", "granted", 9), Mark(Do::kMarkRetired, 0), Mark(Do::kMarkedExists, 0),
      Kill(0), Kill(1), Mark(Do::kMarkedExists, 0), Start(2), Mark(Do::kMarkedGone, 0), SlotFree(),
      PidFile("2"), Rc(2, "close 1", 0)}},
    {"after_a_reboot_a_retired_segment_that_is_gone_frees_its_slot_at_the_next_first_join",
     {Small(0), Small(1), Ask(0, "many 9 @", "granted", 9), Mark(Do::kMarkRetired, 0), Kill(0), Kill(1),
      Mark(Do::kRemoveMarked, 0), Start(2), SlotFree(),
      Log("Info - tavrRemoveShm(); System Reboot?; Found Invalid Old ShmId With No Live Pids."),
      Rc(2, "close 1", 0)}},
    {"a_leave_whose_record_is_gone_from_the_pid_file_reports_177_and_leaves_the_segment_to_the_others",
     {Start(0), Start(1), Mark(Do::kMarkCurrent, 0), {Do::kKeepPidRecords, 0, "", "", 1}, Rc(1, "close 1", 177),
      Log("Error - tavrPidFileIO(): Process Pid Number Not Found In File: "), Mark(Do::kMarkedExists, 0),
      Ask(0, "state", "pids", 1), Rc(0, "close 1", 0), Mark(Do::kMarkedGone, 0)}},
    // The dump goes where the debug log goes: with debug off it writes
    // nothing and still checks in.
    {"the_counters_dump_writes_nothing_while_debug_is_off",
     {DebugOff(), Start(0), Start(1), Rc(1, "view", 0), NoFile("tavrshm.log"), NoFile("ioDebug.log"),
      PidFile("0 1"), Rc(0, "close 1", 0), Rc(1, "close 1", 0)}},
};

long Number(const char* text) { return std::strtol(text, nullptr, 10); }

bool SegmentExists(long id) {
  struct shmid_ds ds;
  if (id < 0 || shmctl(static_cast<int>(id), IPC_STAT, &ds) != 0) return false;
  return (ds.shm_perm.mode & SHM_DEST) == 0;
}

class RegistrySentences : public ::testing::TestWithParam<SentenceRow> {
 protected:
  void SetUp() override {
    setenv("QRX_TMP_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_HOME_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_FILE_LOCKING", "TRUE", 1);
    setenv("QRX_DEBUG", "TRUE", 1);
    MakeDirs(tmp_ / "data");
  }
  void TearDown() override {
    for (auto& [n, peer] : peers_) peer->Stop();
    EXPECT_EQ(RemoveLeftoverIpc(creators_, tmp_.path(), started_), "");
    unsetenv("QRX_FILE_LOCKING");
    unsetenv("QRX_DEBUG");
  }

  RegistryPeer& NewPeer(int n) {
    auto& slot = peers_[n];
    slot = std::make_unique<RegistryPeer>();
    creators_.insert(slot->pid());
    return *slot;
  }
  RegistryPeer& Peer(int n) { return *peers_.at(n); }
  std::string File(const char* name) { return ReadFile(tmp_ / name); }
  long Uid(long v) const { return v == kSelf ? static_cast<long>(geteuid()) : v; }

  // Writes .tavrShm as the registry's own writer does: 30 bytes of fields
  // padded with NULs.
  void WriteRecord(long uid, long id) {
    char r[30] = {};
    r[0] = 'N';
    r[2] = '|';
    r[3] = '0';
    r[5] = '|';
    std::snprintf(r + 6, 11, "%ld", uid);
    r[17] = '|';
    std::snprintf(r + 18, 11, "%ld", id);
    r[29] = '\n';
    WriteFile(tmp_ / ".tavrShm", std::string(r, 30));
  }

  void Run(const Step& s) {
    const std::string what = s.text.empty() ? s.key : s.text;
    SCOPED_TRACE("step " + std::to_string(static_cast<int>(s.what)) + " peer " + std::to_string(s.peer) + " " + what);
    switch (s.what) {
      case Do::kStart:
        EXPECT_EQ(NewPeer(s.peer).AskNumber(s.text), s.value);
        break;
      case Do::kJoinSmall: {
        RegistryPeer& p = NewPeer(s.peer);
        EXPECT_EQ(p.AskNumber("start nojoin"), 0);
        EXPECT_EQ(p.AskNumber("sizes 4 8"), 0);
        EXPECT_EQ(p.AskNumber("open"), 0);
        break;
      }
      case Do::kAsk: {
        std::string cmd = s.text;
        for (size_t at = cmd.find('@'); at != std::string::npos; at = cmd.find('@'))
          cmd.replace(at, 1, tmp_ / "data");
        const std::string answer = Peer(s.peer).Ask(cmd);
        EXPECT_EQ(Field(answer, s.key), s.value) << answer;
        break;
      }
      case Do::kKill:
        Peer(s.peer).Kill();
        break;
      case Do::kWriteRecord:
        WriteRecord(Uid(s.value), -1);
        break;
      case Do::kSetRecordUid: {
        std::string r = File(".tavrShm");
        ASSERT_EQ(r.size(), 30u);
        const std::string uid = std::to_string(s.value);
        r.replace(6, 11, uid + std::string(11 - uid.size(), '\0'));
        WriteFile(tmp_ / ".tavrShm", r);
        break;
      }
      case Do::kMarkCurrent:
        marks_[s.value] = Number(File(".tavrShm").c_str() + 18);
        ASSERT_NE(marks_[s.value], -1);
        break;
      case Do::kMarkRetired: {
        const std::string slots = File(".tavrOldShm");
        ASSERT_GE(slots.size(), 30u);
        EXPECT_EQ(Number(slots.c_str() + 3), 1) << "retired by a growth";
        marks_[s.value] = Number(slots.c_str() + 18);
        ASSERT_NE(marks_[s.value], -1);
        break;
      }
      case Do::kRemoveMarked:
        ASSERT_EQ(shmctl(static_cast<int>(marks_.at(s.value)), IPC_RMID, nullptr), 0);
        break;
      case Do::kMarkedExists:
        EXPECT_TRUE(SegmentExists(marks_.at(s.value))) << marks_.at(s.value);
        break;
      case Do::kMarkedGone:
        EXPECT_FALSE(SegmentExists(marks_.at(s.value))) << marks_.at(s.value);
        break;
      case Do::kRecordIs: {
        const std::string r = File(".tavrShm");
        ASSERT_EQ(r.size(), 30u);
        EXPECT_EQ(r[0], s.text[0]);
        EXPECT_EQ(Number(r.c_str() + 6), Uid(s.value));
        if (s.key != "any") {
          EXPECT_EQ(Number(r.c_str() + 18), Number(s.key.c_str()));
        }
        break;
      }
      case Do::kPidFileIs:
        EXPECT_EQ(PidRecords(File(".tavrPid")), ExpectedPids(s.text));
        break;
      case Do::kSlotFree: {
        const std::string slots = File(".tavrOldShm");
        ASSERT_GE(slots.size(), 30u);
        EXPECT_EQ(Number(slots.c_str() + 18), -1);
        EXPECT_EQ(PidRecords(File(".tavrPid0")), "-1|-1 ");
        break;
      }
      case Do::kLogHas:
        EXPECT_NE(File("ioDebug.log").find(s.text), std::string::npos);
        break;
      case Do::kDebugOff:
        unsetenv("QRX_DEBUG");
        break;
      case Do::kKeepPidRecords:
        WriteFile(tmp_ / ".tavrPid", File(".tavrPid").substr(0, 24 * static_cast<size_t>(s.value)));
        break;
      case Do::kNoFile:
        EXPECT_FALSE(FileExists(tmp_ / s.text));
        break;
    }
  }

  // "uid|pid " for each 24-byte record.
  static std::string PidRecords(const std::string& data) {
    std::string out;
    for (size_t at = 0; at + 24 <= data.size(); at += 24)
      out += std::to_string(Number(data.c_str() + at)) + "|" + std::to_string(Number(data.c_str() + at + 12)) + " ";
    if (data.size() % 24 != 0) out += "(torn)";
    return out;
  }
  std::string ExpectedPids(const std::string& peers) {
    if (peers == "-") return "-1|-1 ";
    std::istringstream in(peers);
    std::string out;
    for (int n; in >> n;) out += std::to_string(geteuid()) + "|" + std::to_string(pids_[n]) + " ";
    return out;
  }

  TempDir tmp_{"qrxshmrow"};
  std::map<int, std::unique_ptr<RegistryPeer>> peers_;
  std::map<int, pid_t> pids_;  // each peer's process id, also once it is killed
  std::map<long, long> marks_;
  std::set<pid_t> creators_;
  const time_t started_ = time(nullptr);
};

TEST_P(RegistrySentences, Holds) {
  for (const Step& s : GetParam().steps) {
    Run(s);
    if (s.what == Do::kStart || s.what == Do::kJoinSmall) pids_[s.peer] = Peer(s.peer).pid();
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistrySentences, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SentenceRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qrx::test
