// A folder's known UIDs, newest first: the window of the mailbox that the
// folder pages through and synchronises. Every operation is a linear scan:
// the list stays small because the window grows 1000 UIDs at a time and a
// synchronisation that finds more than 1000 resets it.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "imap/imap.h"
#include "core/ctx.h"

namespace emails {

// A list of UIDs; the folder keeps it strictly descending.
using uids = std::vector<imap::UID>;

// Sorts descending. Two equal UIDs break the list's invariant: a panic
// "duplicate uid in list". Lists from outside go through sortUIDsChecked.
void sortUIDs(uids& list);

// The UIDs as one set, for a command.
imap::UIDSet uidSetOf(const uids& list);
// Sorts descending and returns the first UID found twice, if any (the list
// is then sorted but not usable as a folder's list).
std::optional<imap::UID> sortUIDsChecked(uids& list);

// The three lists a merge gives.
struct uidUpdate {
  uids added;      // lowest first
  uids removed;    // highest first
  uids unchanged;  // lowest first
};

class uidList {
 public:
  uidList() = default;
  // Takes a strictly descending list.
  explicit uidList(uids sorted) : uids_(std::move(sorted)) {}

  size_t Length() const;
  // The first (highest) and last (lowest) UID; 0 for an empty list.
  imap::UID Max() const;
  imap::UID Min() const;
  bool Contains(imap::UID u) const;
  // A copy of the whole list (empty, never absent, when empty).
  uids All() const;
  // Every UID at or above u, in list order.
  uids AllGreaterThan(imap::UID u) const;
  // Up to n UIDs at or below u, from the top down.
  uids PaginateFrom(imap::UID u, size_t n) const;

  // Appends the part of other (descending) that lies below the list. UIDs
  // already held are skipped; one not held that lies above the lowest held
  // UID breaks the window's invariant: a panic "cannot extend UIDs ahead of
  // current".
  void Extend(const uids& other);
  // Merges a search of the UIDs at or above from (server, descending): known
  // UIDs at or above from that the server lacks are removed, the server's
  // UIDs are inserted where they belong.
  uidUpdate UpdateFrom(const util::Ctx& ctx, imap::UID from, const uids& server);

 private:
  // Both run under the write lock of their caller.
  bool Insert(const util::Ctx& ctx, imap::UID u);
  bool containsBackwards(imap::UID u) const;

  mutable std::shared_mutex lock_;
  uids uids_;
};

}  // namespace emails
