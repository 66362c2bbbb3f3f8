// The fake mail store: generated folders and message threads in memory,
// shared by every fake IMAP client of every account. Store and Expunge change
// it in place and every client sees the change at once, as on a real server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "internal/emails/imapinterface/fake/concurrent_map.h"
#include "internal/emails/imapinterface/fake/fakedata.h"
#include "internal/emails/imapinterface/fake/threadsets.h"
#include "core/error.h"

namespace imapinterface {

inline constexpr uint32_t kFakeUIDValidity = 1234567890;

// One message. Never changed once stored: a flag change stores a new record,
// so a fetch holding the old one never sees a half-written flag list.
struct fakeMessage {
  imap::UID uid = 0;
  std::vector<imap::Flag> flags;
  uint32_t size = 0;
  imap::Envelope envelope;
  imap::DateTime date;
  std::string content;
};

struct fakeFolderData {
  std::string name;
  uint32_t uidValidity = kFakeUIDValidity;
  imap::UID uidNext = 1;
  std::atomic<uint32_t> exists = 0;
  uint32_t recent = 0;
  ConcurrentMap<imap::UID, std::shared_ptr<const fakeMessage>> messages;
};

class fakeIMAPStore {
 public:
  // Generates the five folders from a thread set, dated back from now, with
  // every random draw taken from sources seeded by seed.
  static std::shared_ptr<fakeIMAPStore> Build(const std::vector<fakeThread>& threads, uint64_t seed,
                                              std::chrono::system_clock::time_point now);

  ConcurrentMap<std::string, std::shared_ptr<fakeFolderData>> folders;
  const std::vector<fakeThread>* fakeThreads = nullptr;
  imap::Address localAddress;

  // Adds a folder holding copies of some messages of inbox, archive or trash
  // (an empty folder when that source is empty). False when the name is
  // taken.
  bool AddFolder(const std::string& name);

  // A whole number from 0 up to but excluding n (n > 0); safe from any thread.
  uint64_t Intn(uint64_t n);

  // The address maker: a new random person at one of the fixed domains.
  imap::Address RandomAddress();

  // The fixed domain names of fake addresses.
  static const std::vector<std::string>& Domains();

 private:
  explicit fakeIMAPStore(uint64_t seed) : gen_(seed), rng_(seed ^ 0x9E3779B97F4A7C15ull) {}
  void Generate(std::chrono::system_clock::time_point now);

  std::mutex mu_;  // guards the two random sources
  FakeDataGenerator gen_;
  std::mt19937_64 rng_;
};

// The flag list holds the flag (exact, case-sensitive comparison).
bool containsFlag(const std::vector<imap::Flag>& flags, std::string_view flag);
// The flag list without any of the given flags, the rest in order.
std::vector<imap::Flag> removeFlags(const std::vector<imap::Flag>& flags, const std::vector<imap::Flag>& remove);
// The flag list after STORE with op: replace, add (each new flag once, in the
// given order) or remove; any other op changes nothing.
std::vector<imap::Flag> applyStoreFlags(const std::vector<imap::Flag>& flags, const imap::StoreFlags& store);

// The process-wide store. Built from MORVANE_DEBUG_FAKE_IMAP on first use,
// unless one was installed first; null when the switch is off.
std::shared_ptr<fakeIMAPStore> FakeStore();
// Installs the process-wide store (start-up, tests). Clients made before
// keep the store they were made with.
void SetFakeStore(std::shared_ptr<fakeIMAPStore> store);

// The longest simulated delay of a fake command's Wait or Collect: each
// pauses a random whole number of milliseconds below it. 1000 ms unless set;
// tests set 0 so that nothing sleeps.
void SetFakeLatency(std::chrono::milliseconds max);
std::chrono::milliseconds FakeLatency();

}  // namespace imapinterface
