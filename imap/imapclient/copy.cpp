#include "imap/imapclient/copy.h"

namespace imapclient {

util::Status readRespCodeCopyUID(imapwire::Decoder& dec, imap::CopyData* out) {
  imap::CopyData data;
  if (!dec.ExpectNumber(&data.UIDValidity) || !dec.ExpectSP() || !dec.ExpectUIDSet(&data.SourceUIDs) ||
      !dec.ExpectSP() || !dec.ExpectUIDSet(&data.DestUIDs)) {
    return util::Fail(dec.Err());
  }
  if (data.SourceUIDs.Dynamic() || data.DestUIDs.Dynamic()) {
    return util::Failf("imapclient: server returned dynamic number set in COPYUID response");
  }
  *out = std::move(data);
  return {};
}

}  // namespace imapclient
