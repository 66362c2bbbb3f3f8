/*
 * Keeps a folder's UID window as a strictly descending vector behind a shared mutex. Readers take
 * the shared lock, while Extend and UpdateFrom take the unique lock and call the unlocked helpers
 * Insert and containsBackwards. Because the order is descending, the front is the highest UID and
 * the back the lowest, so scans from the front can stop at the first smaller value. UpdateFrom
 * first drops known UIDs at or above from that the server no longer reports, then inserts each
 * server UID and files it as added or unchanged.
 */
#include "internal/emails/sync/uidlist.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/panic.h"

namespace emails {

std::optional<imap::UID> sortUIDsChecked(uids& list) {
  // A descending sort puts equal UIDs side by side, so adjacent_find meets any duplicate: {4,2,4}
  // sorts to {4,4,2} and 4 is returned.
  std::sort(list.begin(), list.end(), std::greater<>());
  auto dup = std::adjacent_find(list.begin(), list.end());
  if (dup != list.end()) return *dup;
  return std::nullopt;
}

imap::UIDSet uidSetOf(const uids& list) {
  imap::UIDSet s;
  for (imap::UID u : list) s.AddNum(u);
  return s;
}

void sortUIDs(uids& list) {
  // The list is already sorted in place when the panic is raised.
  if (sortUIDsChecked(list)) util::RaisePanic("duplicate uid in list");
}

size_t uidList::Length() const {
  std::shared_lock lock(lock_);
  return uids_.size();
}

imap::UID uidList::Max() const {
  std::shared_lock lock(lock_);
  // The list is descending, so the front holds the highest UID.
  return uids_.empty() ? 0 : uids_.front();
}

imap::UID uidList::Min() const {
  std::shared_lock lock(lock_);
  return uids_.empty() ? 0 : uids_.back();
}

bool uidList::Contains(imap::UID u) const {
  std::shared_lock lock(lock_);
  for (imap::UID v : uids_) {
    if (v == u) return true;
    // The list is descending: once v falls below u, no later element can equal it.
    if (v < u) return false;
  }
  return false;
}

bool uidList::containsBackwards(imap::UID u) const {
  for (auto it = uids_.rbegin(); it != uids_.rend(); ++it) {
    if (*it == u) return true;
    // Walks from the lowest UID up, so a UID near the bottom, the usual case in Extend, is found
    // in a few steps.
    if (*it > u) return false;
  }
  return false;
}

uids uidList::All() const {
  std::shared_lock lock(lock_);
  return uids_;
}

uids uidList::AllGreaterThan(imap::UID u) const {
  std::shared_lock lock(lock_);
  uids out;
  for (imap::UID v : uids_) {
    // Equal values are kept: for {50,40,30,20,10} and u=31 the result is {50,40}.
    if (v < u) break;
    out.push_back(v);
  }
  return out;
}

uids uidList::PaginateFrom(imap::UID u, size_t n) const {
  std::shared_lock lock(lock_);
  auto first = std::find_if(uids_.begin(), uids_.end(), [u](imap::UID v) { return v <= u; });
  // For {50,40,30,20,10}, u=39 and n=2, first points at 30 with three elements left, so take is 2
  // and the page is {30,20}.
  size_t take = std::min<size_t>(n, size_t(uids_.end() - first));
  return uids(first, first + take);
}

void uidList::Extend(const uids& other) {
  std::unique_lock lock(lock_);
  for (auto it = other.begin(); it != other.end(); ++it) {
    // For the list {50,40} and other {40,30,20}, 40 is held and skipped, and 30 is the first UID
    // not held.
    if (containsBackwards(*it)) continue;
    if (!uids_.empty() && uids_.back() < *it) util::RaisePanic("cannot extend UIDs ahead of current");
    // Everything from the first UID not held onward is appended in one piece.
    uids_.insert(uids_.end(), it, other.end());
    return;
  }
}

bool uidList::Insert(const util::Ctx& ctx, imap::UID u) {
  size_t i = 0;
  for (; i < uids_.size(); i++) {
    if (uids_[i] == u) return false;
    // After the loop, i is the index of the first smaller UID, or the size when there is none.
    if (uids_[i] < u) break;
  }
  // Covers an empty list and a UID above the current maximum (new mail on top); neither is logged.
  if (i == 0) {
    uids_.insert(uids_.begin(), u);
    return true;
  }
  if (i == uids_.size()) {
    uids_.push_back(u);
    ctx.Log().Error().Uint("uid", u).Msg("Append unknown lowest UID!");
    return true;
  }
  // For {30,20,10} and u=25, i is 1: before is [30,20], and after the insert around is [30,25,20].
  nlohmann::json before = {uids_[i - 1], uids_[i]};
  uids_.insert(uids_.begin() + i, u);
  nlohmann::json around = {uids_[i - 1], uids_[i], uids_[i + 1]};
  ctx.Log()
      .Error()
      .Uint("uid", u)
      .Json("uids_around", around)
      .Json("uids_around_before", before)
      .Msg("Insert unknown UID lower than the max!");
  return true;
}

uidUpdate uidList::UpdateFrom(const util::Ctx& ctx, imap::UID from, const uids& server) {
  std::unique_lock lock(lock_);
  uidUpdate out;

  // The server's list is descending: stop at the first element below u.
  auto serverHas = [&](imap::UID u) {
    for (imap::UID v : server) {
      if (v == u) return true;
      if (v < u) return false;
    }
    return false;
  };
  uids kept;
  kept.reserve(uids_.size());
  size_t i = 0;
  // Only the part at or above from is checked against the server; the rest is copied over
  // unchanged on the next line.
  for (; i < uids_.size() && uids_[i] >= from; i++) {
    if (serverHas(uids_[i])) {
      kept.push_back(uids_[i]);
    } else {
      out.removed.push_back(uids_[i]);
    }
  }
  kept.insert(kept.end(), uids_.begin() + i, uids_.end());
  uids_ = std::move(kept);

  // The reverse walk goes lowest first, which is why added and unchanged come out lowest first.
  for (auto it = server.rbegin(); it != server.rend(); ++it) {
    if (Insert(ctx, *it)) {
      out.added.push_back(*it);
    } else {
      out.unchanged.push_back(*it);
    }
  }
  return out;
}

}  // namespace emails
