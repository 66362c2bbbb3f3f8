/*
 * Builds and serves an in-memory fake mail server. Build seeds a store, picks the local user's
 * address and then calls Generate. Generate lays each thread of a thread set across five folders,
 * numbers messages from one shared counter, back-dates them by thread position and gives them
 * flags based on folder and age. AddFolder later creates folders filled with copies taken from
 * inbox, archive or trash. The flag helpers compute the result of a STORE without touching stored
 * messages. The process-wide store sits behind g_storeMu, and the latency setting is an atomic.
 */
#include "internal/emails/imapinterface/fake/fakestore.h"

#include <algorithm>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "core/textutil.h"
#include "internal/constants/constants.h"

namespace imapinterface {

namespace {

using std::chrono::system_clock;

// The five generated folders, in the order of the folder patterns below.
constexpr const char* kInbox = "inbox";
constexpr const char* kSent = "sent";
constexpr const char* kDrafts = "drafts";
constexpr const char* kArchive = "archive";
constexpr const char* kTrash = "trash";

// Which folder each e-mail of thread i lands in (e-mail j takes entry j
// modulo the pattern's length).
const std::vector<const char*>& FolderPattern(size_t i, size_t n) {
  // The patterns are function-local statics, so the reference this function returns outlives the
  // call.
  static const std::vector<const char*> kConversation = {kInbox, kSent, kInbox, kSent, kInbox};
  static const std::vector<const char*> kDraftOnly = {kDrafts};
  static const std::vector<const char*> kDrafted = {kInbox, kDrafts, kSent, kInbox};
  static const std::vector<const char*> kTrashed = {kTrash, kInbox, kSent, kInbox};
  static const std::vector<const char*> kArchived = {kArchive, kSent, kArchive};
  // Threads cycle through the patterns by index. Thread 4 (4 % 4 == 0) with three e-mails goes
  // inbox, sent, inbox. Thread 5 with one e-mail becomes a lone draft, and with three e-mails it
  // goes inbox, drafts, sent.
  switch (i % 4) {
    case 0: return kConversation;
    case 1: return n == 1 ? kDraftOnly : kDrafted;
    case 2: return kTrashed;
    default: return kArchived;
  }
}

// now moved back by whole calendar days in the local zone (the wall-clock
// time stays, across a daylight-saving change too), with that day's offset.
imap::DateTime DaysBefore(system_clock::time_point now, int days) {
  // to_time_t drops the sub-second part of now. That part is kept here and added back at the end,
  // so the result carries the same fraction of a second.
  time_t t = system_clock::to_time_t(now);
  auto subsecond = now - system_clock::from_time_t(t);
  struct tm tm {};
  localtime_r(&t, &tm);
  // mktime normalises a day of the month that is out of range. For example, the 3rd minus 5 days
  // becomes a date late in the previous month. Setting tm_isdst to -1 makes mktime decide daylight
  // saving for the target date itself, so a 10:00 wall-clock time stays 10:00 across a change
  // instead of moving by an hour.
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  time_t back = mktime(&tm);
  struct tm local {};
  // The result is converted back to local time to read that day's own offset from UTC, in seconds
  // east of UTC. The offset can differ from the one in effect now.
  localtime_r(&back, &local);
  auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(system_clock::from_time_t(back) + subsecond);
  return imap::DateTime::At(at, int32_t(local.tm_gmtoff));
}

// g_storeMu guards g_storeInit and g_store. The separate flag lets a null store (switch off) count
// as initialised, so FakeStore does not rebuild it on every call.
std::mutex g_storeMu;
bool g_storeInit = false;
std::shared_ptr<fakeIMAPStore> g_store;
// The latency is read and written without the mutex, so it is an atomic holding milliseconds.
std::atomic<int64_t> g_latencyMS = 1000;

}  // namespace

// The list is built once, on first call, with thread-safe static initialisation.
const std::vector<std::string>& fakeIMAPStore::Domains() {
  static const std::vector<std::string> kDomains = {
      "brightlane.io",    "northwindtraders.com", "corvidsoftware.dev", "bluefjord.net",
      "hollowpine.co",    "mapleworks.org",       "quillandink.com",    "redharbor.io",
      "silverbirch.net",  "stonebridge.co.uk",    "tidewater.dev",      "copperleaf.com",
      "lumenfield.io",    "oakridgelabs.com",     "greenmeadow.org",    "fernwoodmail.com"};
  return kDomains;
}

// rng_ is shared by every caller of the store on any thread, so each draw takes mu_. This engine
// is separate from the one inside gen_.
uint64_t fakeIMAPStore::Intn(uint64_t n) {
  std::lock_guard lock(mu_);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
}

// Both names are drawn under one hold of the lock, so a seed pairs them the same way each time.
// The lock must be released before Intn below, which takes mu_ again: std::mutex is not recursive.
imap::Address fakeIMAPStore::RandomAddress() {
  std::string first, last;
  {
    std::lock_guard lock(mu_);
    first = gen_.FirstName();
    last = gen_.LastName();
  }
  imap::Address a;
  a.Name = first + " " + last;
  // The mailbox joins both names in lower case with no separator, for example Alice Brown becomes
  // alicebrown.
  a.Mailbox = textutil::ToLowerASCII(first) + textutil::ToLowerASCII(last);
  a.Host = Domains()[Intn(Domains().size())];
  return a;
}

std::shared_ptr<fakeIMAPStore> fakeIMAPStore::Build(const std::vector<fakeThread>& threads, uint64_t seed,
                                                    system_clock::time_point now) {
  // The constructor is private, so make_shared cannot reach it, and the store is created with new.
  std::shared_ptr<fakeIMAPStore> store(new fakeIMAPStore(seed));
  // Only the address of the thread set is kept, not a copy. The set passed in must outlive the
  // store.
  store->fakeThreads = &threads;
  // This must come before Generate, which uses localAddress as sender or recipient of every
  // message.
  store->localAddress = store->RandomAddress();
  store->Generate(now);
  return store;
}

void fakeIMAPStore::Generate(system_clock::time_point now) {
  // Exactly the five folders are created, keyed by name. Each message below is placed into one of
  // them by looking it up here.
  std::map<std::string, std::shared_ptr<fakeFolderData>> made;
  for (const char* name : {kInbox, kSent, kDrafts, kArchive, kTrash}) {
    auto f = std::make_shared<fakeFolderData>();
    f->name = name;
    made[name] = f;
  }
  // For example, thread 2, e-mail 1 gets "<thread2.email1@morvane>". The same formula rebuilds the
  // previous e-mail's ID for InReplyTo, which chains each reply to the one before it.
  auto messageID = [](size_t i, size_t j) { return fmt::format("<thread{}.email{}@morvane>", i, j); };

  // One counter serves all folders. UIDs are therefore unique across the store and rise within
  // each folder, and every folder's uidNext ends at the same final value.
  imap::UID next = 1;
  const std::vector<fakeThread>& threads = *fakeThreads;
  for (size_t i = 0; i < threads.size(); ++i) {
    const fakeThread& thread = threads[i];
    const size_t n = thread.size();
    const auto& pattern = FolderPattern(i, n);
    for (size_t j = 0; j < n; ++j) {
      // Threads longer than their pattern wrap around. In kConversation, e-mail 5 takes entry 0
      // and lands in inbox.
      const std::string folderName = pattern[j % pattern.size()];
      fakeFolderData& folder = *made[folderName];
      // Later threads are older, and later e-mails in a thread are newer. For example, thread 2
      // with three e-mails gives ages 9, 8 and 7 days. Thread 0 with one e-mail is 1 day old.
      const int age = int(3 * i + n - j);
      const imap::DateTime date = DaysBefore(now, age);
      // Sent and drafts hold mail from the local user to a random person. Other folders hold mail
      // from a random person to the local user. Each message draws a new random person, so the
      // correspondents within one thread differ.
      const bool own = folderName == kSent || folderName == kDrafts;

      auto msg = std::make_shared<fakeMessage>();
      msg->envelope.Date = date;
      msg->envelope.Subject = thread[j].subject;
      msg->envelope.From = {own ? localAddress : RandomAddress()};
      msg->envelope.To = {own ? RandomAddress() : localAddress};
      if (j >= 1) msg->envelope.InReplyTo = {messageID(i, j - 1)};
      msg->envelope.MessageID = messageID(i, j);
      msg->uid = next++;
      // The size is an estimate: subject plus body plus 500 bytes of room for headers.
      msg->size = uint32_t(thread[j].subject.size() + thread[j].content.size() + 500);
      msg->date = date;
      msg->content = thread[j].content;
      if (folderName == kSent) {
        msg->flags = {std::string(imap::FlagSeen)};
      } else if (folderName == kDrafts) {
        msg->flags = {std::string(imap::FlagDraft)};
      } else {
        // Mail older than a week is always seen. Newer mail is seen with a one-in-three chance.
        // Because of short-circuiting, Intn draws only for mail up to 7 days old, which affects
        // the random sequence that follows.
        if (age > 7 || Intn(3) == 0) msg->flags.push_back(std::string(imap::FlagSeen));
        // Only mail 0 or 1 days old gets the recent flag, and at most three messages per folder
        // do.
        if (age < 2 && folder.recent < 3) {
          msg->flags.push_back("\\Recent");
          folder.recent++;
        }
        // Every e-mail except the last in its thread counts as answered.
        if (j + 1 < n) msg->flags.push_back(std::string(imap::FlagAnswered));
      }
      // The uid is read before the move, because msg is empty once moved.
      const imap::UID uid = msg->uid;
      folder.messages.Store(uid, std::move(msg));
      // exists is counted here alongside the map, not derived from it.
      folder.exists++;
    }
  }
  // uidNext is set only after all threads are placed, so every folder gets the final counter
  // value.
  for (auto& [name, f] : made) {
    f->uidNext = next;
    folders.Store(name, f);
  }
}

bool fakeIMAPStore::AddFolder(const std::string& name) {
  // This early check skips building copies for a name that is taken. StoreIfAbsent at the end
  // still decides the outcome if another thread adds the same name in between.
  if (folders.Load(name)) return false;
  auto f = std::make_shared<fakeFolderData>();
  f->name = name;
  // With no folders in the store, the new folder starts empty.
  if (folders.Size() > 0) {
    static const char* kSources[] = {kInbox, kArchive, kTrash};
    std::vector<std::shared_ptr<const fakeMessage>> source;
    // The source is drawn at random among three names. If that folder is missing, the new folder
    // is left empty.
    if (auto src = folders.Load(kSources[Intn(3)])) {
      for (auto& [uid, m] : (*src)->messages.Snapshot()) source.push_back(m);
    }
    const size_t m = source.size();
    // An expunged-empty source gives an empty folder: there is nothing to copy.
    if (m > 0) {
      // k is a third of the source plus a random part below half of it. For m = 9: 3 + 0..3, so k
      // is 3 to 6. For m = 1 or 2, Intn(1) is 0 and the clamp raises k to 1.
      size_t k = m / 3 + size_t(Intn(std::max<size_t>(m / 2, 1)));
      k = std::clamp<size_t>(k, 1, m);
      {
        // shuffle uses rng_ directly, so it takes the same lock that Intn does.
        std::lock_guard lock(mu_);
        std::shuffle(source.begin(), source.end(), rng_);
      }
      // After the shuffle, the first k messages are a random subset. They are copied with their
      // flags and envelopes and renumbered from 1 within the new folder.
      imap::UID next = 1;
      for (size_t i = 0; i < k; ++i) {
        auto copy = std::make_shared<fakeMessage>(*source[i]);
        copy->uid = next++;
        const imap::UID uid = copy->uid;
        f->messages.Store(uid, std::move(copy));
        f->exists++;
      }
      f->uidNext = next;
    }
  }
  // This returns false if the name was stored after the check at the top.
  return folders.StoreIfAbsent(name, std::move(f));
}

// Each flag is compared with the string view exactly, byte for byte.
bool containsFlag(const std::vector<imap::Flag>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Each kept flag is looked up in the remove list, so the cost is the product of the two sizes.
std::vector<imap::Flag> removeFlags(const std::vector<imap::Flag>& flags, const std::vector<imap::Flag>& remove) {
  std::vector<imap::Flag> out;
  for (const imap::Flag& f : flags) {
    if (!containsFlag(remove, f)) out.push_back(f);
  }
  return out;
}

// Set returns the given list as it is, duplicates included. Add keeps the existing order and
// appends only new flags, for example {\Seen} plus {\Flagged, \Seen} gives {\Seen, \Flagged}.
std::vector<imap::Flag> applyStoreFlags(const std::vector<imap::Flag>& flags, const imap::StoreFlags& store) {
  switch (store.Op) {
    case imap::StoreFlagsOp::Set:
      return store.Flags;
    case imap::StoreFlagsOp::Add: {
      std::vector<imap::Flag> out = flags;
      for (const imap::Flag& f : store.Flags) {
        if (!containsFlag(out, f)) out.push_back(f);
      }
      return out;
    }
    case imap::StoreFlagsOp::Del:
      return removeFlags(flags, store.Flags);
  }
  // This covers any op value outside the three cases.
  return flags;
}

// The lock is held during the build, so concurrent first callers wait and all get the same store.
// The flag is set before building, so the switch is read once and a store is built at most once.
std::shared_ptr<fakeIMAPStore> FakeStore() {
  std::lock_guard lock(g_storeMu);
  if (!g_storeInit) {
    g_storeInit = true;
    const std::string& value = constants::Env().DebugFakeIMAP;
    if (constants::On(value)) g_store = fakeIMAPStore::Build(ThreadSetFor(value), RandomSeed(), system_clock::now());
  }
  return g_store;
}

void SetFakeStore(std::shared_ptr<fakeIMAPStore> store) {
  std::lock_guard lock(g_storeMu);
  // This marks the store as initialised even when store is null, so a later FakeStore call will
  // not build one from the environment.
  g_storeInit = true;
  g_store = std::move(store);
}

// This only stores the count in milliseconds. Readers pick it up on their next call to
// FakeLatency.
void SetFakeLatency(std::chrono::milliseconds max) { g_latencyMS = max.count(); }

std::chrono::milliseconds FakeLatency() { return std::chrono::milliseconds(g_latencyMS.load()); }

}  // namespace imapinterface
