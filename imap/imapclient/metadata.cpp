#include "imap/imapclient/extensions.h"
#include "internal/util/panic.h"

namespace imapclient {

std::string_view String(GetMetadataDepth d) {
  switch (d) {
    case GetMetadataDepth::Zero: return "0";
    case GetMetadataDepth::One: return "1";
    case GetMetadataDepth::Infinity: return "infinity";
  }
  util::Panicf("imapclient: unknown GETMETADATA depth {}", int(d));
}

namespace {

util::Status Read(imapwire::Decoder& dec, metadataResp& resp) {
  if (!dec.ExpectMailbox(&resp.Mailbox) || !dec.ExpectSP()) return util::Fail(dec.Err());
  auto list = dec.List([&]() -> util::Status {
    std::string entry;
    if (!dec.ExpectAString(&entry) || !dec.ExpectSP()) return util::Fail(dec.Err());
    std::string value;
    if (dec.String(&value)) {
      resp.EntryValues[entry] = std::move(value);
    } else if (dec.ExpectNIL()) {
      resp.EntryValues[entry] = std::nullopt;
    } else {
      return util::Fail(dec.Err());
    }
    return {};
  });
  if (!list) return util::Fail(list.error());
  if (*list) return {};
  do {
    std::string entry;
    if (!dec.ExpectAString(&entry)) return util::Fail(dec.Err());
    resp.EntryList.push_back(std::move(entry));
  } while (dec.SP());
  return {};
}

}  // namespace

util::Result<metadataResp> readMetadataResp(imapwire::Decoder& dec) {
  metadataResp resp;
  if (auto st = Read(dec, resp); !st) return util::Fail(util::Error::Wrap(st.error(), "in metadata-resp"));
  return resp;
}

}  // namespace imapclient
