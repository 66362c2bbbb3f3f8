// Readers of the two structured FETCH items: ENVELOPE (with its addresses
// and message identifiers) and BODY/BODYSTRUCTURE. Tolerant where servers
// are known to deviate (NIL encoding, size -1, unknown extension data,
// blanks between multipart children, unparsable dates and identifiers,
// broken encoded words); strict everywhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/mime/mime.h"
#include "core/error.h"

namespace imapclient {

// The deepest body-structure nesting read; a server can send thousands of
// nested parts, and each level is a recursion.
inline constexpr int kMaxBodyDepth = 100;
// The most nodes one body structure and the most addresses one envelope or
// body structure may hold (enclosed messages included): each is a record of
// hundreds of bytes, and a 16 MiB response holds hundreds of thousands of
// them. Far above what mail carries (a digest of a few hundred messages, a
// few thousand recipients).
inline constexpr size_t kMaxBodyParts = 10000;
inline constexpr size_t kMaxAddresses = 10000;

// Each reader takes the connection's decoder and the encoded-word decoder
// for subjects, display names, descriptions and parameter values.
util::Result<imap::Envelope> readEnvelope(imapwire::Decoder& dec, const mime::WordDecoder& words);
util::Result<std::vector<imap::Address>> readAddressList(imapwire::Decoder& dec, const mime::WordDecoder& words);
util::Result<imap::Address> readAddress(imapwire::Decoder& dec, const mime::WordDecoder& words);
// One node, recursively; depth counts the enclosing nodes.
util::Result<imap::BodyStructure> readBody(imapwire::Decoder& dec, const mime::WordDecoder& words, int depth = 0);
util::Result<imap::BodyStructureSinglePart> readBodyType1part(imapwire::Decoder& dec, std::string type,
                                                              const mime::WordDecoder& words, int depth);
util::Result<imap::BodyStructureSinglePartExt> readBodyExt1part(imapwire::Decoder& dec,
                                                                const mime::WordDecoder& words);
util::Result<imap::BodyStructureMultiPart> readBodyTypeMpart(imapwire::Decoder& dec, const mime::WordDecoder& words,
                                                             int depth);
util::Result<imap::BodyStructureMultiPartExt> readBodyExtMpart(imapwire::Decoder& dec,
                                                               const mime::WordDecoder& words);
util::Result<std::optional<imap::BodyStructureDisposition>> readBodyFldDsp(imapwire::Decoder& dec,
                                                                           const mime::WordDecoder& words);
// Keys in lower case; NIL and the empty list give the empty map.
util::Result<imap::Params> readBodyFldParam(imapwire::Decoder& dec, const mime::WordDecoder& words);
util::Result<std::vector<std::string>> readBodyFldLang(imapwire::Decoder& dec);

// A Message-Id value: the identifier without its angle brackets, or empty
// when the text is not one identifier.
std::string parseMsgID(std::string_view text);
// An In-Reply-To value: the identifiers in order, or none when any part of
// the text is not an identifier.
std::vector<std::string> parseMsgIDList(std::string_view text);

}  // namespace imapclient
