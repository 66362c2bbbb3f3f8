#include "imap/imapclient/status.h"

#include <string>
#include <vector>

#include "imap/imapclient/ascii.h"

namespace imapclient {

namespace {

std::unexpected<util::Error> Failed(imapwire::Decoder& dec) { return util::Fail(dec.Err()); }

}  // namespace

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

util::Status readStatusAttVal(imapwire::Decoder& dec, imap::StatusData* data) {
  auto fail = [&]() { return util::Fail(util::Error::Wrap(dec.Err(), "in status-att-val")); };
  std::string item;
  if (!dec.ExpectAtom(&item) || !dec.ExpectSP()) return fail();
  item = asciiUpper(item);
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
  auto st = [&]() -> util::Status {
    if (!dec.ExpectMailbox(&data.Mailbox) || !dec.ExpectSP()) return Failed(dec);
    return dec.ExpectList([&] { return readStatusAttVal(dec, &data); });
  }();
  if (!st) return util::Fail(util::Error::Wrap(st.error(), "in status"));
  return data;
}

}  // namespace imapclient
