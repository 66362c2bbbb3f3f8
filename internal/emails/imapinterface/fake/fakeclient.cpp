/*
 * An in-memory implementation of the narrow IMAP interface, backed by a fakeIMAPStore that several
 * clients may share. Each client keeps its own selected folder name, guarded by mu_, and its own
 * connection state. Every operation does its work at issue time and returns a command built from
 * Done(ctx) plus an optional error. FakeCommand::Wait then only sleeps a random latency under that
 * ctx and reports the stored error. Operations on messages go through Current(), so they fail with
 * "no folder selected" until Select succeeds. Messages are held as pointers to const and are
 * replaced rather than edited, so a snapshot taken earlier never sees a later change.
 */
#include "internal/emails/imapinterface/fake/fakeclient.h"

#include "core/panic.h"

namespace imapinterface {

namespace {

util::Error NoFolderSelected() { return util::Error("no folder selected"); }

imap::BodyStructure SinglePart(std::string type, std::string subtype, std::string encoding, uint32_t size) {
  imap::BodyStructureSinglePart p;
  p.Type = std::move(type);
  p.Subtype = std::move(subtype);
  p.Encoding = std::move(encoding);
  p.Size = size;
  return imap::BodyStructure(std::move(p));
}

}  // namespace

util::Status FakeCommand::Delay() {
  const auto max = FakeLatency();
  // Sleeps for a value drawn from the store's Intn with FakeLatency as the bound, under the
  // command's ctx. A FakeLatency of zero or less skips the sleep entirely.
  if (max.count() > 0) ctx_.SleepFor(std::chrono::milliseconds(store_->Intn(uint64_t(max.count()))));
  // The error is decided when the command is built, so the work has already happened whatever Wait
  // reports.
  if (err) return util::Fail(err);
  return {};
}

util::Status FakeCommand::Wait() { return Delay(); }

FakeIMAPClient::FakeIMAPClient(std::shared_ptr<fakeIMAPStore> store)
    : log_(util::DefaultLogger().With("component", "FakeIMAPClient")), store_(std::move(store)) {
  // Every operation reaches through store_, so a missing store is rejected at construction rather
  // than on first use.
  if (!store_) util::RaisePanic("fake IMAP client without a fake store");
}

std::unique_ptr<FakeIMAPClient> NewFakeIMAPClient() { return std::make_unique<FakeIMAPClient>(FakeStore()); }

std::shared_ptr<fakeFolderData> FakeIMAPClient::Current() {
  std::string name;
  {
    // Only the folder name is read under mu_; the store lookup below happens after the lock is
    // released.
    std::lock_guard lock(mu_);
    name = currentFolder_;
  }
  // An empty name means no folder is selected, and callers turn the resulting null into the "no
  // folder selected" error.
  if (name.empty()) return nullptr;
  auto f = store_->folders.Load(name);
  // A selected folder must stay in the store; if it disappears, that breaks an invariant of the
  // fake and it panics.
  if (!f) util::RaisePanic("folder does not exist but is current");
  return *f;
}

std::unique_ptr<AppendCommand> FakeIMAPClient::Append(const util::Ctx& ctx, const std::string&, int64_t,
                                                      const std::optional<imap::AppendOptions>&) {
  // The mailbox, size and options are ignored, and the result is always empty append data.
  return std::make_unique<FakeAppendCommand>(Done(ctx), imap::AppendData{});
}

util::Status FakeIMAPClient::Authenticate(const util::Ctx&, sasl::Client&) {
  // Any mechanism is accepted and no exchange takes place.
  state_ = imap::ConnState::Authenticated;
  return {};
}

imap::CapSet FakeIMAPClient::Caps(const util::Ctx&) { return caps_; }

util::Status FakeIMAPClient::Close() {
  state_ = imap::ConnState::Logout;
  return {};
}

std::unique_ptr<CopyCommand> FakeIMAPClient::Copy(const util::Ctx& ctx, const imap::NumSet&, const std::string&) {
  return std::make_unique<FakeCopyCommand>(Done(ctx), imap::CopyData{});
}

std::unique_ptr<Command> FakeIMAPClient::Create(const util::Ctx& ctx, const std::string& mailbox,
                                                const std::optional<imap::CreateOptions>&) {
  // AddFolder reports a duplicate name as false, which becomes an error delivered through the
  // command's Wait rather than returned here.
  if (!store_->AddFolder(mailbox)) {
    return std::make_unique<FakeCommand>(Done(ctx, util::Error::Format("folder {} already exists", mailbox)));
  }
  return std::make_unique<FakeCommand>(Done(ctx));
}

std::unique_ptr<ExpungeCommand> FakeIMAPClient::Expunge(const util::Ctx& ctx) {
  auto folder = Current();
  if (!folder) return std::make_unique<FakeExpungeCommand>(Done(ctx, NoFolderSelected()), std::vector<imap::UID>{});
  std::vector<imap::UID> removed;
  // The loop works over a snapshot, so each removal below must go through LoadAndDelete against
  // the live map.
  for (const auto& [uid, msg] : folder->messages.Snapshot()) {
    if (!containsFlag(msg->flags, imap::FlagDeleted)) continue;
    // Only the caller that takes the message out counts it, when two
    // connections expunge at once.
    if (folder->messages.LoadAndDelete(uid)) {
      // The count drops only for messages this call actually removed, so two expunges racing on
      // the same message count it once.
      folder->exists--;
      removed.push_back(uid);
    }
  }
  return std::make_unique<FakeExpungeCommand>(Done(ctx), std::move(removed));
}

std::unique_ptr<ExpungeCommand> FakeIMAPClient::UIDExpunge(const util::Ctx& ctx, const imap::UIDSet& uids) {
  auto folder = Current();
  if (!folder) return std::make_unique<FakeExpungeCommand>(Done(ctx, NoFolderSelected()), std::vector<imap::UID>{});
  std::vector<imap::UID> removed;
  for (const auto& [uid, msg] : folder->messages.Snapshot()) {
    // A message is removed only if it is both in uids and flagged deleted. For example, with uids
    // {3,4} and only 4 deleted, just 4 is expunged.
    if (!uids.Contains(uid) || !containsFlag(msg->flags, imap::FlagDeleted)) continue;
    if (folder->messages.LoadAndDelete(uid)) {
      folder->exists--;
      removed.push_back(uid);
    }
  }
  return std::make_unique<FakeExpungeCommand>(Done(ctx), std::move(removed));
}

std::unique_ptr<FetchCommand> FakeIMAPClient::Fetch(const util::Ctx& ctx, const imap::NumSet& numSet,
                                                    const imap::FetchOptions& options) {
  std::vector<imapclient::FetchMessageBuffer> out;
  auto folder = Current();
  if (!folder) return std::make_unique<FakeFetchCommand>(Done(ctx, NoFolderSelected()), std::move(out));
  log_.Debug().Str("current_folder", folder->name).Msg("Fetch email headers");
  // "*" is not resolved: a set holding it yields nothing.
  const bool dynamic = numSet.Dynamic();
  for (const auto& [uid, msg] : folder->messages.Snapshot()) {
    // A message is skipped when the set is dynamic or does not contain its UID, so the set is
    // matched against UIDs, not sequence numbers.
    if (dynamic || !numSet.numSet().Contains(uid)) continue;
    const fakeMessage& m = *msg;
    imapclient::FetchMessageBuffer b;
    b.UID = m.uid;
    b.Flags = m.flags;
    b.Envelope = std::make_shared<const imap::Envelope>(m.envelope);
    b.RFC822Size = m.size;
    imap::BodyStructureMultiPart mp;
    // Every message reports text/plain and text/html parts, each claiming the whole message size.
    mp.Children.push_back(SinglePart("text", "plain", "7BIT", m.size));
    mp.Children.push_back(SinglePart("text", "html", "7BIT", m.size));
    // An image part is added when the Intn(100) draw is a multiple of ten. That is 10 of the
    // values 0 to 99, so about one message in ten if the draw is uniform.
    if (store_->Intn(100) % 10 == 0) {
      imap::BodyStructureSinglePart image;
      image.Type = "image";
      image.Subtype = "png";
      image.Description = "animage.png";
      // The +1 in the bound makes 16384000 itself reachable when Intn draws below its argument,
      // giving sizes from 16384 to 16384000.
      image.Size = uint32_t(16384 + store_->Intn(16384000 - 16384 + 1));
      mp.Children.push_back(imap::BodyStructure(std::move(image)));
    }
    b.BodyStructure = imap::BodyStructure(std::move(mp));
    for (const imap::FetchItemBodySection& section : options.BodySection) {
      // Each requested section gets the full message content, whatever part the section names.
      b.BodySection.push_back(imapclient::FetchBodySectionBuffer{section, m.content});
    }
    out.push_back(std::move(b));
  }
  return std::make_unique<FakeFetchCommand>(Done(ctx), std::move(out));
}

std::unique_ptr<ListCommand> FakeIMAPClient::List(const util::Ctx& ctx, const std::string&, const std::string&,
                                                  const std::optional<imap::ListOptions>&) {
  std::vector<imap::ListData> out;
  // ref, pattern and options are ignored, and every folder in the store is listed with only its
  // name filled in.
  for (const auto& [name, folder] : store_->folders.Snapshot()) {
    imap::ListData d;
    d.Mailbox = name;
    out.push_back(std::move(d));
  }
  return std::make_unique<FakeListCommand>(Done(ctx), std::move(out));
}

std::unique_ptr<Command> FakeIMAPClient::Login(const util::Ctx& ctx, const std::string&, const std::string&) {
  // Credentials are not checked.
  state_ = imap::ConnState::Authenticated;
  return std::make_unique<FakeCommand>(Done(ctx));
}

std::unique_ptr<MoveCommand> FakeIMAPClient::Move(const util::Ctx& ctx, const imap::NumSet&, const std::string&) {
  return std::make_unique<FakeMoveCommand>(Done(ctx), imapclient::MoveData{});
}

std::unique_ptr<NamespaceCommand> FakeIMAPClient::Namespace(const util::Ctx& ctx) {
  imap::NamespaceData data;
  // Reports one personal namespace with an empty prefix and a delimiter value of 0.
  data.Personal.push_back(imap::NamespaceDescriptor{"", 0});
  return std::make_unique<FakeNamespaceCommand>(Done(ctx), std::move(data));
}

std::unique_ptr<Command> FakeIMAPClient::Noop(const util::Ctx& ctx) { return std::make_unique<FakeCommand>(Done(ctx)); }

std::unique_ptr<SelectCommand> FakeIMAPClient::Select(const util::Ctx& ctx, const std::string& mailbox,
                                                      const std::optional<imap::SelectOptions>&) {
  // An unknown mailbox fails without touching the current selection, which stays as it was.
  auto folder = store_->folders.Load(mailbox);
  if (!folder) {
    return std::make_unique<FakeSelectCommand>(Done(ctx, util::Error::Format("folder {} does not exist", mailbox)),
                                               imap::SelectData{});
  }
  {
    std::lock_guard lock(mu_);
    // The selection changes before the reply data is built, so later calls on this client use this
    // folder even if the select's Wait fails under a cancelled ctx.
    currentFolder_ = mailbox;
  }
  imap::SelectData data;
  data.Flags = {std::string(imap::FlagSeen), std::string(imap::FlagAnswered), std::string(imap::FlagDeleted),
                std::string(imap::FlagDraft)};
  // The folder's counters are copied at select time, and later changes by other clients do not
  // update this data.
  data.NumMessages = (*folder)->exists;
  data.UIDNext = (*folder)->uidNext;
  data.UIDValidity = (*folder)->uidValidity;
  return std::make_unique<FakeSelectCommand>(Done(ctx), std::move(data));
}

imap::ConnState FakeIMAPClient::State() { return state_; }

std::unique_ptr<StatusCommand> FakeIMAPClient::Status(const util::Ctx& ctx, const std::string& mailbox,
                                                      const imap::StatusOptions&) {
  // Status reads any folder by name and leaves the current selection alone.
  auto folder = store_->folders.Load(mailbox);
  if (!folder) {
    return std::make_unique<FakeStatusCommand>(Done(ctx, util::Error::Format("folder {} does not exist", mailbox)),
                                               imap::StatusData{});
  }
  imap::StatusData data;
  data.Mailbox = mailbox;
  data.NumMessages = (*folder)->exists;
  data.UIDNext = (*folder)->uidNext;
  data.UIDValidity = (*folder)->uidValidity;
  return std::make_unique<FakeStatusCommand>(Done(ctx), std::move(data));
}

std::unique_ptr<FetchCommand> FakeIMAPClient::Store(const util::Ctx& ctx, const imap::NumSet& numSet,
                                                    const imap::StoreFlags& flags, const std::optional<imap::StoreOptions>&) {
  auto folder = Current();
  if (!folder) return std::make_unique<FakeFetchCommand>(Done(ctx, NoFolderSelected()), std::vector<imapclient::FetchMessageBuffer>{});
  for (const auto& [uid, msg] : folder->messages.Snapshot()) {
    // Unlike Fetch, this loop does not check Dynamic; the set's numbers are matched against UIDs.
    if (!numSet.numSet().Contains(uid)) continue;
    // The message is copied, its flags are changed on the copy, and the copy is swapped in under
    // the map's write lock. Readers holding the old pointer keep the old flags, and concurrent
    // stores do not overwrite each other.
    folder->messages.Update(uid, [&](const std::shared_ptr<const fakeMessage>& old) {
      auto changed = std::make_shared<fakeMessage>(*old);
      changed->flags = applyStoreFlags(old->flags, flags);
      return std::shared_ptr<const fakeMessage>(std::move(changed));
    });
  }
  // No fetch data is returned for the changed messages, even on success.
  return std::make_unique<FakeFetchCommand>(Done(ctx), std::vector<imapclient::FetchMessageBuffer>{});
}

std::unique_ptr<SearchCommand> FakeIMAPClient::UIDSearch(const util::Ctx& ctx, const imap::SearchCriteria&,
                                                         const std::optional<imap::SearchOptions>&) {
  auto folder = Current();
  if (!folder) return std::make_unique<FakeSearchCommand>(Done(ctx, NoFolderSelected()), imap::SearchData{});
  imap::UIDSet all;
  // The criteria are ignored: every UID in the selected folder is a match.
  for (const auto& [uid, msg] : folder->messages.Snapshot()) all.AddNum(uid);
  imap::SearchData data;
  data.All = imap::NumSet(std::move(all));
  return std::make_unique<FakeSearchCommand>(Done(ctx), std::move(data));
}

std::unique_ptr<Command> FakeIMAPClient::Unselect(const util::Ctx& ctx) {
  {
    std::lock_guard lock(mu_);
    // Only this client's selection is cleared; the store and other clients are untouched.
    currentFolder_.clear();
  }
  return std::make_unique<FakeCommand>(Done(ctx));
}

}  // namespace imapinterface
