#include "imap/imapclient/extensions.h"

namespace imapclient {

util::Result<MyRightsData> readMyRights(imapwire::Decoder& dec) {
  MyRightsData data;
  std::string rights;
  if (!dec.ExpectMailbox(&data.Mailbox) || !dec.ExpectSP() || !dec.ExpectAString(&rights)) {
    return util::Fail(util::Error::Wrap(dec.Err(), "in myrights-response"));
  }
  data.Rights = imap::RightSet(rights);
  return data;
}

util::Result<GetACLData> readGetACL(imapwire::Decoder& dec) {
  GetACLData data;
  auto fail = [&] { return util::Fail(util::Error::Wrap(dec.Err(), "in getacl-response")); };
  if (!dec.ExpectMailbox(&data.Mailbox)) return fail();
  while (dec.SP()) {
    std::string id, rights;
    if (!dec.ExpectAString(&id) || !dec.ExpectSP() || !dec.ExpectAString(&rights)) return fail();
    data.Rights[id] = imap::RightSet(rights);
  }
  return data;
}

}  // namespace imapclient
