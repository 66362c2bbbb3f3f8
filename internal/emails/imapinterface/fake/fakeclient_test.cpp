/*
 * Tests the fake IMAP client end to end over stores built from thread sets, checking the client's
 * answers and, in places, the store's own maps directly. The fixture builds each store with a
 * fixed seed and one shared timestamp, and selects a folder before any folder command, because
 * those commands act on the client's current folder. Several tests run two clients over one store
 * to show that both see the same data. Latency is set to zero before each test, so every Wait
 * returns without sleeping.
 */
#include "internal/emails/imapinterface/fake/fakeclient.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/panic.h"

namespace imapinterface {
namespace {

using std::chrono::system_clock;

// The five folders that the List test expects each built store to have; the helpers loop over them
// to reach every message.
const char* kFolders[] = {"inbox", "sent", "drafts", "archive", "trash"};

class FakeIMAPTest : public ::testing::Test {
 protected:
  // Zero latency means no simulated delay, so the tests run fast and the threaded test depends
  // only on locking.
  void SetUp() override { SetFakeLatency(std::chrono::milliseconds(0)); }

  // Every age check compares against now_, so passing the same now_ to the store makes those
  // checks exact. The seed is 7 unless a test passes another.
  static std::shared_ptr<fakeIMAPStore> Build(const std::vector<fakeThread>& set, uint64_t seed = 7) {
    return fakeIMAPStore::Build(set, seed, now_);
  }

  static imap::SelectData Select(FakeIMAPClient& c, const std::string& folder) {
    auto r = c.Select(ctx_, folder, std::nullopt)->Wait();
    EXPECT_TRUE(r) << folder;
    return r ? *r : imap::SelectData{};
  }

  // An empty criteria value is enough here, since the fake ignores search criteria. Returns
  // nothing when the result has no All set, so callers see an empty list rather than crashing.
  static std::vector<uint32_t> SearchAll(FakeIMAPClient& c) {
    auto r = c.UIDSearch(ctx_, imap::SearchCriteria{}, std::nullopt)->Wait();
    EXPECT_TRUE(r);
    if (!r || !r->All) return {};
    return *r->All->AsUIDSet()->Nums();
  }

  // Selects the folder first, because Fetch reads the current folder. The range 1..100000 is far
  // above any UID these stores hand out, and the Fetch test shows that UIDs with no message are
  // skipped.
  static std::vector<imapclient::FetchMessageBuffer> FetchAll(FakeIMAPClient& c, const std::string& folder,
                                                             imap::FetchOptions opts = {}) {
    Select(c, folder);
    imap::UIDSet set;
    set.AddRange(1, 100000);
    auto r = c.Fetch(ctx_, set, opts)->Collect();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<imapclient::FetchMessageBuffer>{};
  }

  // Every message of the store by its Message-ID, with the folder it is in.
  static std::map<std::string, std::pair<std::string, imapclient::FetchMessageBuffer>> ByMessageID(
      FakeIMAPClient& c) {
    std::map<std::string, std::pair<std::string, imapclient::FetchMessageBuffer>> out;
    for (const char* f : kFolders) {
      // If two folders held the same Message-ID, the later folder would win;
      // GeneratedMessagesFollowTheirThreads counts 109 entries, which shows each ID is unique in
      // the default set.
      for (auto& m : FetchAll(c, f)) out[m.Envelope->MessageID] = {f, m};
    }
    return out;
  }

  // Initialised once per test program and shared by every test, so all stores use the same notion
  // of now.
  static inline system_clock::time_point now_ = system_clock::now();
  static inline util::Ctx ctx_;
};

// The expected total message count and the number of \Recent messages for one thread-set switch
// value.
struct StoreShape {
  const char* switchValue;
  uint32_t messages;
  size_t recentInInbox;
};

TEST_F(FakeIMAPTest, StoreCountsPerThreadSet) {
  // "SALES" and "1" produce the same 109-message shape as the default set in the next test. So the
  // upper-case spelling is not taken as "sales", and the other value is not recognised either.
  for (StoreShape s : {StoreShape{"sales", 82, 1}, StoreShape{"support", 131, 0}, StoreShape{"SALES", 109, 1},
                       StoreShape{"1", 109, 1}}) {
    SCOPED_TRACE(s.switchValue);
    auto store = Build(ThreadSetFor(s.switchValue));
    FakeIMAPClient c(store);
    std::set<uint32_t> uids;
    size_t recent = 0, recentInInbox = 0;
    uint32_t total = 0;
    for (const char* f : kFolders) {
      imap::SelectData sel = Select(c, f);
      // UIDs are numbered across the whole store, not per folder, so every folder reports the same
      // UIDNext. For "sales" that is 82 + 1 = 83, the value checked again in later tests.
      EXPECT_EQ(sel.UIDNext, s.messages + 1);
      EXPECT_EQ(sel.UIDValidity, 1234567890u);
      EXPECT_EQ(sel.Flags, (std::vector<imap::Flag>{"\\Seen", "\\Answered", "\\Deleted", "\\Draft"}));
      total += sel.NumMessages;
      auto found = SearchAll(c);
      // Search must return exactly the selected folder's messages, so the sum over folders adds up
      // to the store total.
      EXPECT_EQ(found.size(), sel.NumMessages);
      uids.insert(found.begin(), found.end());
      for (auto& m : FetchAll(c, f)) {
        if (containsFlag(m.Flags, "\\Recent")) {
          recent++;
          if (std::string(f) == "inbox") recentInInbox++;
        }
      }
    }
    EXPECT_EQ(total, s.messages);
    // UIDs are unique across folders and cover exactly 1..messages: for "support", 131 distinct
    // values from 1 to 131.
    ASSERT_EQ(uids.size(), s.messages);
    EXPECT_EQ(*uids.begin(), 1u);
    EXPECT_EQ(*uids.rbegin(), s.messages);
    // Every \Recent message is in the inbox; the "support" set has none at all.
    EXPECT_EQ(recent, s.recentInInbox);
    EXPECT_EQ(recentInInbox, s.recentInInbox);
  }
}

TEST_F(FakeIMAPTest, GeneratedMessagesFollowTheirThreads) {
  const auto& set = DefaultThreadSet();
  auto store = Build(set);
  FakeIMAPClient c(store);
  auto all = ByMessageID(c);
  ASSERT_EQ(all.size(), 109u);

  // Thread 1 has one e-mail: a draft from the user, flagged only \Draft.
  ASSERT_EQ(set[1].size(), 1u);
  // A structured binding to the map entry: the folder name and the fetched message.
  auto& [draftFolder, draft] = all.at("<thread1.email0@morvane>");
  EXPECT_EQ(draftFolder, "drafts");
  EXPECT_EQ(draft.Flags, std::vector<imap::Flag>{"\\Draft"});
  EXPECT_EQ(draft.Envelope->From, std::vector<imap::Address>{store->localAddress});

  // Thread 4 has one e-mail and lands in the inbox.
  ASSERT_EQ(set[4].size(), 1u);
  EXPECT_EQ(all.at("<thread4.email0@morvane>").first, "inbox");

  // The reply in thread 0 is the user's, sent, answering the first e-mail.
  auto& [replyFolder, reply] = all.at("<thread0.email1@morvane>");
  EXPECT_EQ(replyFolder, "sent");
  EXPECT_EQ(reply.Flags, std::vector<imap::Flag>{"\\Seen"});
  EXPECT_EQ(reply.Envelope->From, std::vector<imap::Address>{store->localAddress});
  EXPECT_EQ(reply.Envelope->InReplyTo, std::vector<std::string>{"<thread0.email0@morvane>"});
  EXPECT_EQ(reply.Envelope->Subject, "Re: " + set[0][0].subject);
  // The reply goes to the other party, not back to the user.
  EXPECT_NE(reply.Envelope->To[0], store->localAddress);

  for (auto& [id, entry] : all) {
    const auto& m = entry.second;
    const imap::Envelope& e = *m.Envelope;
    unsigned i = 0, j = 0;
    // The Message-ID encodes the thread index i and the e-mail index j, which lead back to the
    // source e-mail in the thread set.
    ASSERT_EQ(sscanf(id.c_str(), "<thread%u.email%u@morvane>", &i, &j), 2) << id;
    const fakeEmail& src = set[i][j];
    EXPECT_EQ(e.Subject, src.subject);
    // The reported size is always the subject length plus the content length plus 500.
    EXPECT_EQ(m.RFC822Size, int64_t(src.subject.size() + src.content.size() + 500));
    EXPECT_EQ(e.InReplyTo.empty(), j == 0);
    ASSERT_EQ(e.From.size(), 1u);
    ASSERT_EQ(e.To.size(), 1u);
    // Messages in sent or drafts are the user's own, so the user is the sender; elsewhere the user
    // is the recipient.
    const bool own = entry.first == "sent" || entry.first == "drafts";
    EXPECT_EQ(own ? e.From[0] : e.To[0], store->localAddress) << id;
    const imap::Address& other = own ? e.To[0] : e.From[0];
    // Equal first and last positions of a space mean the other party's name has at most one space.
    // For "Ann Lee" both are 3; with no space both are npos.
    EXPECT_EQ(other.Name.find(' '), other.Name.rfind(' '));
    EXPECT_NE(std::find(fakeIMAPStore::Domains().begin(), fakeIMAPStore::Domains().end(), other.Host),
              fakeIMAPStore::Domains().end());
    // 3i + n - j calendar days old; a daylight-saving change may move it by an hour.
    const auto age = std::chrono::duration_cast<std::chrono::hours>(now_ - e.Date.Time).count();
    // For thread 0 with two e-mails, email1 is 3*0 + 2 - 1 = 1 day old, which is 24 hours.
    EXPECT_NEAR(double(age), 24.0 * double(3 * i + set[i].size() - j), 1.0) << id;
    // \Answered is set only on a message that has a later reply in its thread and that the user
    // did not write.
    EXPECT_EQ(containsFlag(m.Flags, "\\Answered"), j + 1 < set[i].size() && !own) << id;
  }
  EXPECT_EQ(fakeIMAPStore::Domains().size(), 16u);
}

TEST_F(FakeIMAPTest, LocalPartIsTheLowerCasedName) {
  auto store = Build(SalesThreadSet());
  for (int k = 0; k < 50; ++k) {
    // Example: the name "Ann Lee" must give the mailbox "annlee".
    imap::Address a = store->RandomAddress();
    std::string expect;
    for (char ch : a.Name) {
      if (ch != ' ') expect += char(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(a.Mailbox, expect);
  }
}

TEST_F(FakeIMAPTest, StoreFlagOperations) {
  auto store = Build(SalesThreadSet());
  FakeIMAPClient c(store);
  Select(c, "inbox");
  auto uids = SearchAll(c);
  ASSERT_GE(uids.size(), 3u);
  const uint32_t target = uids[1];
  // Reads flags from the store itself, bypassing the client, so the check cannot be masked by how
  // Fetch reports them.
  auto flagsOf = [&](uint32_t uid) { return (*store->folders.Load("inbox"))->messages.Load(uid).value()->flags; };
  auto store1 = [&](imap::StoreFlagsOp op, std::vector<imap::Flag> flags) {
    imap::StoreFlags sf;
    sf.Op = op;
    sf.Flags = std::move(flags);
    auto r = c.Store(ctx_, imap::UIDSet{target}, sf, std::nullopt)->Collect();
    ASSERT_TRUE(r);
    // Store hands back an empty list rather than the updated messages.
    EXPECT_TRUE(r->empty());
  };
  const auto before0 = flagsOf(uids[0]), before2 = flagsOf(uids[2]);

  store1(imap::StoreFlagsOp::Set, {"\\Seen", "$Label"});
  EXPECT_EQ(flagsOf(target), (std::vector<imap::Flag>{"\\Seen", "$Label"}));
  store1(imap::StoreFlagsOp::Add, {"\\Seen"});
  EXPECT_EQ(flagsOf(target), (std::vector<imap::Flag>{"\\Seen", "$Label"}));
  // Duplicates in one request are added once, and the comparison is case-sensitive: "\\seen" is
  // added next to "\\Seen". New flags go at the end, in request order.
  store1(imap::StoreFlagsOp::Add, {"\\Flagged", "\\seen", "\\Flagged"});
  EXPECT_EQ(flagsOf(target), (std::vector<imap::Flag>{"\\Seen", "$Label", "\\Flagged", "\\seen"}));
  store1(imap::StoreFlagsOp::Del, {"\\Deleted"});
  EXPECT_EQ(flagsOf(target), (std::vector<imap::Flag>{"\\Seen", "$Label", "\\Flagged", "\\seen"}));
  store1(imap::StoreFlagsOp::Del, {"\\Seen", "\\Flagged"});
  EXPECT_EQ(flagsOf(target), (std::vector<imap::Flag>{"$Label", "\\seen"}));
  // An op value outside the named ones changes nothing and still succeeds.
  store1(imap::StoreFlagsOp(7), {"\\Draft"});
  EXPECT_EQ(flagsOf(target), (std::vector<imap::Flag>{"$Label", "\\seen"}));

  // Only the targeted UID changed; its neighbours keep their flags.
  EXPECT_EQ(flagsOf(uids[0]), before0);
  EXPECT_EQ(flagsOf(uids[2]), before2);
}

TEST_F(FakeIMAPTest, ExpungeRemovesDeletedMessagesOnly) {
  auto store = Build(SalesThreadSet());
  FakeIMAPClient c(store), other(store);
  const uint32_t before = Select(c, "inbox").NumMessages;
  auto uids = SearchAll(c);
  // An Add of \Deleted; the boolean field is left at true throughout these tests.
  imap::StoreFlags del{imap::StoreFlagsOp::Add, true, {"\\Deleted"}};
  ASSERT_TRUE(c.Store(ctx_, imap::UIDSet{uids[2]}, del, std::nullopt)->Collect());

  auto removed = c.Expunge(ctx_)->Collect();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::vector<uint32_t>{uids[2]});
  auto after = SearchAll(c);
  EXPECT_EQ(after.size(), uids.size() - 1);
  EXPECT_EQ(std::find(after.begin(), after.end(), uids[2]), after.end());
  // Another connection sees the change at once.
  EXPECT_EQ(Select(other, "inbox").NumMessages, before - 1);
  EXPECT_EQ(other.Expunge(ctx_)->Collect()->size(), 0u);
}

TEST_F(FakeIMAPTest, UIDExpungeRemovesOnlyTheNamedDeletedMessages) {
  auto store = Build(SalesThreadSet());
  FakeIMAPClient c(store);
  Select(c, "inbox");
  auto uids = SearchAll(c);
  imap::StoreFlags del{imap::StoreFlagsOp::Add, true, {"\\Deleted"}};
  ASSERT_TRUE(c.Store(ctx_, imap::UIDSet{uids[0], uids[1]}, del, std::nullopt)->Collect());
  // Only UIDs that are both named and marked \Deleted are removed. uids[0] is marked but not
  // named, and uids[2] is named but not marked, so both stay.
  auto removed = c.UIDExpunge(ctx_, imap::UIDSet{uids[1], uids[2]})->Collect();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::vector<uint32_t>{uids[1]});
  auto after = SearchAll(c);
  EXPECT_EQ(after.size(), uids.size() - 1);
  EXPECT_NE(std::find(after.begin(), after.end(), uids[0]), after.end());
}

TEST_F(FakeIMAPTest, FetchAnswersExistingUIDsInOrderWithTheContentForEverySection) {
  auto store = Build(SalesThreadSet());
  FakeIMAPClient c(store);
  Select(c, "inbox");
  auto uids = SearchAll(c);
  ASSERT_GE(uids.size(), 2u);
  // The set is out of order and includes UIDs with no message. The result lists only existing
  // UIDs, in ascending order.
  imap::UIDSet set{uids[1], uids[0], 99999, 500};
  imap::FetchOptions opts;
  imap::FetchItemBodySection header;
  header.Specifier = "HEADER";
  header.HeaderFields = {"References"};
  imap::FetchItemBodySection part;
  part.Part = {1};
  part.Partial = imap::SectionPartial{0, 10};
  opts.BodySection = {header, part};
  auto r = c.Fetch(ctx_, set, opts)->Collect();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].UID, uids[0]);
  EXPECT_EQ((*r)[1].UID, uids[1]);
  const auto& m = (*r)[0];
  const std::string content = (*store->folders.Load("inbox"))->messages.Load(uids[0]).value()->content;
  ASSERT_EQ(m.BodySection.size(), 2u);
  EXPECT_EQ(m.BodySection[0].Section, header);
  // Every body section, whatever its specifier, fields or partial range, returns the message's
  // whole content.
  EXPECT_EQ(*m.FindBodySection(header), content);
  EXPECT_EQ(*m.FindBodySection(part), content);
  // The fake sets neither an internal date nor a sequence number.
  EXPECT_FALSE(m.InternalDate.Valid);
  EXPECT_EQ(m.SeqNum, 0u);

  const imap::BodyStructureMultiPart* mp = m.BodyStructure->MultiPart();
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->Subtype, "");
  ASSERT_GE(mp->Children.size(), 2u);
  EXPECT_EQ(mp->Children[0].MediaType(), "text/plain");
  EXPECT_EQ(mp->Children[0].SinglePart()->Encoding, "7BIT");
  // The plain-text part reports the whole message size as its own size.
  EXPECT_EQ(mp->Children[0].SinglePart()->Size, uint32_t(m.RFC822Size));
  EXPECT_EQ(mp->Children[1].MediaType(), "text/html");

  imap::UIDSet star;
  // A range with end 0 is expected to match no message, so the fetch returns an empty list.
  star.AddRange(1, 0);
  EXPECT_TRUE(c.Fetch(ctx_, star, opts)->Collect()->empty());
}

TEST_F(FakeIMAPTest, AboutOneFetchInTenShowsAnImageAttachment) {
  auto store = Build(SalesThreadSet());
  FakeIMAPClient c(store);
  int images = 0, total = 0;
  // The image part shows up in some fetches and not others. The test fetches every folder twenty
  // times and expects more than a twentieth but fewer than a fifth of the results to include it.
  for (int round = 0; round < 20; ++round) {
    for (const char* f : kFolders) {
      for (auto& m : FetchAll(c, f)) {
        total++;
        const auto& children = m.BodyStructure->MultiPart()->Children;
        if (children.size() == 3) {
          images++;
          const auto* img = children[2].SinglePart();
          EXPECT_EQ(img->MediaType(), "image/png");
          EXPECT_EQ(img->Description, "animage.png");
          EXPECT_EQ(img->Encoding, "");
          EXPECT_GE(img->Size, 16384u);
          EXPECT_LE(img->Size, 16384000u);
        }
      }
    }
  }
  EXPECT_GT(images, total / 20);
  EXPECT_LT(images, total / 5);
}

TEST_F(FakeIMAPTest, CreateCopiesSomeMessagesOfASource) {
  auto store = Build(SupportThreadSet());
  FakeIMAPClient c(store);
  std::map<std::string, std::vector<uint32_t>> before;
  for (const char* f : {"inbox", "archive", "trash"}) {
    Select(c, f);
    before[f] = SearchAll(c);
  }
  // Create fills the new folder with messages renumbered from 1. The test only checks that their
  // count is at most that of the largest of inbox, archive and trash, and that those folders keep
  // their UIDs.
  ASSERT_TRUE(c.Create(ctx_, "junk", std::nullopt)->Wait());
  imap::SelectData junk = Select(c, "junk");
  auto uids = SearchAll(c);
  ASSERT_GE(uids.size(), 1u);
  EXPECT_EQ(junk.NumMessages, uids.size());
  EXPECT_EQ(junk.UIDNext, uids.size() + 1);
  for (size_t k = 0; k < uids.size(); ++k) EXPECT_EQ(uids[k], k + 1);
  size_t largest = 0;
  for (auto& [f, u] : before) largest = std::max(largest, u.size());
  EXPECT_LE(uids.size(), largest);

  auto again = c.Create(ctx_, "junk", std::nullopt)->Wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "folder junk already exists");
  for (auto& [f, u] : before) {
    Select(c, f);
    EXPECT_EQ(SearchAll(c), u) << f;
  }
}

// When inbox, archive and trash are all empty, Create gives an empty folder whose UIDNext is 1.
TEST_F(FakeIMAPTest, CreateFromAnEmptiedSourceMakesAnEmptyFolder) {
  auto store = Build(SalesThreadSet());
  FakeIMAPClient c(store);
  imap::StoreFlags del{imap::StoreFlagsOp::Add, true, {"\\Deleted"}};
  for (const char* f : {"inbox", "archive", "trash"}) {
    Select(c, f);
    imap::UIDSet all;
    all.AddRange(1, 1000);
    ASSERT_TRUE(c.Store(ctx_, all, del, std::nullopt)->Collect());
    ASSERT_TRUE(c.Expunge(ctx_)->Collect());
    EXPECT_EQ(Select(c, f).NumMessages, 0u);
  }
  ASSERT_TRUE(c.Create(ctx_, "Projects", std::nullopt)->Wait());
  imap::SelectData d = Select(c, "Projects");
  EXPECT_EQ(d.NumMessages, 0u);
  EXPECT_EQ(d.UIDNext, 1u);
  EXPECT_TRUE(SearchAll(c).empty());
}

TEST_F(FakeIMAPTest, ErrorsAndStates) {
  auto store = Build(SalesThreadSet());
  FakeIMAPClient c(store);
  EXPECT_EQ(c.State(), imap::ConnState::Authenticated);
  EXPECT_EQ(c.Caps(ctx_).Size(), 0u);

  imap::UIDSet one{1};
  // Each command that works on the current folder fails before any Select.
  EXPECT_EQ(c.Expunge(ctx_)->Collect().error().Message(), "no folder selected");
  EXPECT_EQ(c.Fetch(ctx_, one, {})->Collect().error().Message(), "no folder selected");
  EXPECT_EQ(c.Store(ctx_, one, {}, std::nullopt)->Collect().error().Message(), "no folder selected");
  EXPECT_EQ(c.UIDSearch(ctx_, {}, std::nullopt)->Wait().error().Message(), "no folder selected");

  const uint32_t sentCount = Select(c, "sent").NumMessages;
  // A successful Select does not change the reported connection state.
  EXPECT_EQ(c.State(), imap::ConnState::Authenticated);
  auto missing = c.Select(ctx_, "Nope", std::nullopt)->Wait();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "folder Nope does not exist");
  // A failed Select leaves the previous folder current.
  EXPECT_EQ(SearchAll(c).size(), sentCount);  // "sent" is still current

  ASSERT_TRUE(c.Unselect(ctx_)->Wait());
  EXPECT_FALSE(c.UIDSearch(ctx_, {}, std::nullopt)->Wait());
  // Unselect succeeds even with no folder selected.
  ASSERT_TRUE(c.Unselect(ctx_)->Wait());

  ASSERT_TRUE(c.Close());
  EXPECT_EQ(c.State(), imap::ConnState::Logout);
  // After Close the state is Logout, yet commands still succeed, and Login with any password
  // returns the client to Authenticated.
  EXPECT_TRUE(c.Noop(ctx_)->Wait());
  ASSERT_TRUE(c.Login(ctx_, "user", "wrong")->Wait());
  EXPECT_EQ(c.State(), imap::ConnState::Authenticated);
}

// Move, Copy and Append report success with zeroed data and leave every folder as it was. Sent's
// UIDNext stays at 83 after the append.
TEST_F(FakeIMAPTest, MoveCopyAppendChangeNothing) {
  auto store = Build(SalesThreadSet());
  FakeIMAPClient c(store);
  Select(c, "inbox");
  auto inbox = SearchAll(c);
  auto move = c.Move(ctx_, imap::UIDSet{inbox[0]}, "archive")->Wait();
  ASSERT_TRUE(move);
  EXPECT_EQ(move->UIDValidity, 0u);
  EXPECT_FALSE(move->SourceUIDs);
  auto copy = c.Copy(ctx_, imap::UIDSet{inbox[0]}, "archive")->Wait();
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->DestUIDs.Empty());

  auto append = c.Append(ctx_, "sent", 11, std::nullopt);
  auto wrote = append->Write("hello world");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 11u);
  EXPECT_TRUE(append->Close());
  auto appended = append->Wait();
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->UID, 0u);
  EXPECT_EQ(appended->UIDValidity, 0u);

  EXPECT_EQ(SearchAll(c), inbox);
  EXPECT_EQ(Select(c, "sent").UIDNext, 83u);

  // Namespace reports one personal namespace with an empty prefix and no delimiter.
  auto ns = c.Namespace(ctx_)->Wait();
  ASSERT_TRUE(ns);
  ASSERT_EQ(ns->Personal.size(), 1u);
  EXPECT_EQ(ns->Personal[0].Prefix, "");
  EXPECT_EQ(ns->Personal[0].Delim, 0u);
  EXPECT_TRUE(ns->Other.empty());

  auto list = c.List(ctx_, "", "%", std::nullopt)->Collect();
  ASSERT_TRUE(list);
  std::set<std::string> names;
  for (auto& d : *list) {
    names.insert(d.Mailbox);
    EXPECT_TRUE(d.Attrs.empty());
    EXPECT_EQ(d.Delim, 0u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"archive", "drafts", "inbox", "sent", "trash"}));
}

// Two writers add and remove flags on every inbox message, alternating Add on even rounds and Del
// on odd ones, while two readers keep fetching. Each flag list a reader sees must have no
// duplicates and must contain only flags that start with a backslash or a dollar sign.
TEST_F(FakeIMAPTest, ConcurrentStoreAndFetchNeverShowATornFlagList) {
  auto store = Build(SalesThreadSet());
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::thread> writers, readers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      FakeIMAPClient c(store);
      Select(c, "inbox");
      imap::UIDSet all;
      all.AddRange(1, 1000);
      for (int k = 0; k < 300; ++k) {
        imap::StoreFlags sf{k % 2 ? imap::StoreFlagsOp::Del : imap::StoreFlagsOp::Add, true,
                            {t ? "\\Flagged" : "$Label", "\\Seen"}};
        (void)c.Store(ctx_, all, sf, std::nullopt)->Collect();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      FakeIMAPClient c(store);
      Select(c, "inbox");
      imap::UIDSet all;
      all.AddRange(1, 1000);
      while (!stop) {
        auto fetched = c.Fetch(ctx_, all, {})->Collect();
        for (auto& m : *fetched) {
          std::set<std::string> seen(m.Flags.begin(), m.Flags.end());
          if (seen.size() != m.Flags.size()) bad++;
          for (auto& f : m.Flags) {
            if (f.empty() || (f[0] != '\\' && f[0] != '$')) bad++;
          }
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  // Readers loop until stop is set, so they stop only after both writers are done.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(FakeIMAPTest, ProcessWideStoreAndLatency) {
  auto store = Build(SalesThreadSet());
  SetFakeStore(store);
  auto c = NewFakeIMAPClient();
  EXPECT_EQ(Select(*c, "inbox").UIDNext, 83u);
  // With no process-wide store set, NewFakeIMAPClient throws util::Panic.
  SetFakeStore(nullptr);
  EXPECT_THROW(NewFakeIMAPClient(), util::Panic);

  // A latency bound of 1 ms draws 0 every time: nothing waits.
  SetFakeLatency(std::chrono::milliseconds(1));
  EXPECT_EQ(FakeLatency(), std::chrono::milliseconds(1));
  EXPECT_TRUE(c->Noop(ctx_)->Wait());
  // Restores zero latency for whatever runs next.
  SetFakeLatency(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace imapinterface
