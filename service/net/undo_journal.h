// The undo journal: every change the service makes to the machine's network
// settings is written down, durably, before it is made, and crossed out
// when it is undone. A journal left behind by a process that died while
// connected is replayed at the next start (or by "vantelsvc repair"), so a
// crash never leaves the machine with host routes or a DNS server of a
// session that is gone; the replay touches only what is still that
// session's. The file format is described at the top of undo_journal.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/net/netconfig.h"
#include "service/net/netutil.h"

namespace platform {
class StateFile;
}

namespace service {

// One change to the machine, described by what undoes it.
struct UndoRecord {
  enum class Kind {
    LanRoute,       // a /32 route through the physical gateway: prefix, nexthop
    TunRoute,       // a route on the adapter (IPv4 or IPv6): prefix, nexthop (may be empty), iface
    DefaultRoutes,  // (older versions) the IPv4 default routes were deleted: gateway and defaults
    AdapterDNS,     // static DNS servers on the adapter: adapter
    Profile,        // the adapter's network marked private: adapter (goes with the adapter)
    Session,        // not a change: starts one opening's records; boot
  };
  Kind kind = Kind::LanRoute;
  std::string prefix, nexthop, iface;
  std::string gateway;
  std::vector<DefaultRoute> defaults;
  std::string adapter;
  std::string boot;

  friend bool operator==(const UndoRecord&, const UndoRecord&) = default;

  static UndoRecord Lan(const HostRoute& r) { return {.kind = Kind::LanRoute, .prefix = r.Prefix, .nexthop = r.Nexthop}; }
  static UndoRecord Tun(const HostRoute& r) {
    return {.kind = Kind::TunRoute, .prefix = r.Prefix, .nexthop = r.Nexthop, .iface = r.Interface};
  }
  // What the record undoes, for log lines.
  std::string Describe() const;
};

// The journal's line forms.
std::string encodeRecord(uint64_t id, const UndoRecord& r);
std::string encodeDone(uint64_t id);

struct ParsedJournal {
  struct Entry {
    uint64_t id;
    UndoRecord record;
    std::string boot;  // of the session it was written in; empty before any session line
  };
  std::vector<Entry> live;           // records not crossed out, in file order
  std::vector<std::string> skipped;  // why each unreadable line was skipped
  bool tornTail = false;             // the last line had no line feed (a write cut short)
  uint64_t maxId = 0;
};
ParsedJournal parseJournal(std::string_view text);

// The journal of this process. Thread-safe; the file is held open (and so
// locked against a second process) while it has records.
class UndoJournal {
 public:
  // The journal file in the state folder dir, which is made when missing;
  // its sessions are marked with bootId.
  explicit UndoJournal(std::string dir, std::string bootId = BootId());
  ~UndoJournal();
  const std::string& path() const { return path_; }

  // Opens or creates the file, taking over any records in it, reserves
  // room for the session's records and writes its session line. Fails
  // when the file is refused, cannot be made or the disk is full; nothing
  // may change then.
  base::Status Open();
  // Writes the record and waits until it is on disk; opens the file first
  // when needed.
  base::Status Add(const UndoRecord& r);
  // Crosses out the newest live record equal to r (the change was undone,
  // or never made); the file goes when none is left.
  void Done(const UndoRecord& r);
  // Closes and removes the file when it holds no live record.
  void ReleaseIfEmpty();
  size_t liveCount();

 private:
  base::Status openLocked();
  base::Status appendLocked(const std::string& line);
  void removeLocked();

  // Room for a session's records, taken when the file is opened.
  static constexpr size_t kReserveBytes = 16 * 1024;

  const std::string dir_, path_, boot_;
  bool freshLine_ = false;                     // guarded by mu_: the last write failed
  std::mutex mu_;
  std::unique_ptr<platform::StateFile> file_;  // guarded by mu_
  std::vector<ParsedJournal::Entry> live_;     // guarded by mu_
  uint64_t nextId_ = 1;                        // guarded by mu_
};

// The journal's place: $VANTEL_STATE_DIR when set, else the platform's
// state folder; the file is undo.journal in it.
std::string StateDir();
std::string JournalPath(const std::string& stateDir);

struct RepairReport {
  bool found = false;  // a journal was there
  int undone = 0;      // records carried out
  std::vector<std::string> failures;
};

// Whether two boot ids name the same boot of the machine.
bool SameBoot(std::string_view a, std::string_view b);

// Replays a journal left behind: each live record undone in reverse order
// as the teardown would (the adapter died with the process that made it),
// each crossed out as it is done; routes recorded in another boot than
// bootId are crossed out without a command (they are gone already). A
// record whose undo failed is logged and stays; the file is removed when
// nothing is left. A journal held by a live process is left alone and
// reported.
RepairReport RepairJournal(const std::string& path, NetConfig& net, const std::string& bootId = BootId());

}  // namespace service
