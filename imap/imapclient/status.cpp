/*
 * Builds STATUS commands and decodes STATUS replies. Client::Status turns the options into an item
 * list written after the mailbox and returns a pending StatusCommand. When a STATUS line arrives,
 * handleStatus parses it through readStatus and readStatusAttVal and hands the result to a
 * matching pending STATUS or LIST command. StatusCommand::Wait then returns the stored data
 * together with the command's outcome.
 */
#include "imap/imapclient/status.h"

#include <string>
#include <vector>

#include "imap/imapclient/list.h"
#include "imap/imapclient/mailbox_name.h"
#include "core/textutil.h"
#include "core/panic.h"

namespace imapclient {

namespace {

std::unexpected<util::Error> Failed(imapwire::Decoder& dec) { return util::Fail(dec.Err()); }

}  // namespace

// Items are written in this fixed order whatever the field order in the options: NumMessages and
// Size give "(MESSAGES SIZE)".
void writeStatusItems(imapwire::Encoder& enc, const imap::StatusOptions& o) {
  std::vector<std::string_view> items;
  if (o.NumMessages) items.push_back("MESSAGES");
  if (o.UIDNext) items.push_back("UIDNEXT");
  if (o.UIDValidity) items.push_back("UIDVALIDITY");
  if (o.NumUnseen) items.push_back("UNSEEN");
  if (o.NumDeleted) items.push_back("DELETED");
  if (o.Size) items.push_back("SIZE");
  if (o.AppendLimit) items.push_back("APPENDLIMIT");
  if (o.DeletedStorage) items.push_back("DELETED-STORAGE");
  if (o.HighestModSeq) items.push_back("HIGHESTMODSEQ");
  enc.List(items.size(), [&](size_t i) { enc.Atom(items[i]); });
}

void writeStatusArgs(imapwire::Encoder& enc, std::string_view mailbox, const imap::StatusOptions& options) {
  enc.SP().Mailbox(mailbox).SP();
  writeStatusItems(enc, options);
}

// Reads one "name SP value" pair. The name is upper-cased before comparison, and values go to
// fields of the matching width. Unknown names have their value discarded, so an item this client
// does not know does not fail the line.
util::Status readStatusAttVal(imapwire::Decoder& dec, imap::StatusData* data) {
  auto fail = [&]() { return util::Fail(util::Error::Wrap(dec.Err(), "in status-att-val")); };
  std::string item;
  if (!dec.ExpectAtom(&item) || !dec.ExpectSP()) return fail();
  item = textutil::ToUpperASCII(item);
  uint32_t n32 = 0;
  int64_t n64 = 0;
  if (item == "MESSAGES") {
    if (!dec.ExpectNumber(&n32)) return fail();
    data->NumMessages = n32;
  } else if (item == "UIDNEXT") {
    if (!dec.ExpectUID(&data->UIDNext)) return fail();
  } else if (item == "UIDVALIDITY") {
    if (!dec.ExpectNumber(&data->UIDValidity)) return fail();
  } else if (item == "UNSEEN") {
    if (!dec.ExpectNumber(&n32)) return fail();
    data->NumUnseen = n32;
  } else if (item == "DELETED") {
    if (!dec.ExpectNumber(&n32)) return fail();
    data->NumDeleted = n32;
  } else if (item == "SIZE") {
    if (!dec.ExpectNumber64(&n64)) return fail();
    data->Size = n64;
  } else if (item == "APPENDLIMIT") {
    // NIL: the mailbox has no limit of its own.
    if (dec.Number(&n32)) {
      data->AppendLimit = n32;
    } else if (dec.Err() || !dec.ExpectNIL()) {
      return fail();
    } else {
      // NIL is stored as UINT32_MAX, the largest value the field can hold.
      data->AppendLimit = UINT32_MAX;
    }
  } else if (item == "DELETED-STORAGE") {
    if (!dec.ExpectNumber64(&n64)) return fail();
    data->DeletedStorage = n64;
  } else if (item == "HIGHESTMODSEQ") {
    if (!dec.ExpectModSeq(&data->HighestModSeq)) return fail();
  } else if (!dec.DiscardValue()) {
    return fail();
  }
  return {};
}

util::Result<imap::StatusData> readStatus(imapwire::Decoder& dec) {
  imap::StatusData data;
  // Both failure points feed one status so that either gets the "in status" wrap.
  auto st = [&]() -> util::Status {
    if (!dec.ExpectMailbox(&data.Mailbox) || !dec.ExpectSP()) return Failed(dec);
    return dec.ExpectList([&] { return readStatusAttVal(dec, &data); });
  }();
  if (!st) return util::Fail(util::Error::Wrap(st.error(), "in status"));
  return data;
}

util::Partial<imap::StatusData> StatusCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  // The data gathered so far comes back even when the command failed, paired with its error.
  return {data_, st ? util::Error() : st.error()};
}

std::shared_ptr<StatusCommand> Client::Status(const std::string& mailbox,
                                              const std::optional<imap::StatusOptions>& options) {
  imap::StatusOptions o = options.value_or(imap::StatusOptions{});
  // NumRecent has no item in writeStatusItems; asking for it panics instead of being silently left
  // out.
  if (o.NumRecent) util::RaisePanic("StatusOptions.NumRecent is not supported in imapclient");
  auto cmd = std::make_shared<StatusCommand>(mailbox);
  auto enc = beginCommand("STATUS", cmd);
  writeStatusArgs(enc.Enc(), mailbox, o);
  enc.end();
  return cmd;
}

// STATUS data goes to the oldest pending STATUS of that mailbox, or to the
// oldest pending LIST whose held-back entry it completes; otherwise it is
// dropped. INBOX matches in any case: servers answer "INBOX" whatever case
// it was asked in.
util::Status Client::handleStatus(uint32_t) {
  // A parse failure is returned to the reader before any command is searched for.
  auto data = readStatus(*dec_);
  if (!data) return util::Fail(data.error());
  auto cmd = findPendingCmdFunc([&](CommandBase& c) {
    if (auto* st = dynamic_cast<StatusCommand*>(&c)) return sameMailbox(st->mailbox_, data->Mailbox);
    auto* list = dynamic_cast<ListCommand*>(&c);
    return list && list->holds(data->Mailbox);
  });
  if (auto* st = dynamic_cast<StatusCommand*>(cmd.get())) {
    st->data_ = std::move(*data);
  } else if (auto* list = dynamic_cast<ListCommand*>(cmd.get())) {
    list->addStatus(*data);
  }
  return {};
}

}  // namespace imapclient
