// Readers that several response parsers share: date-times, flags, flag
// lists, mailbox attributes and capability names, with their canonical
// spellings.
#pragma once

#include <string_view>
#include <vector>

#include "imap/imap.h"
#include "imap/internal/imapwire/decoder.h"
#include "core/error.h"

namespace imap::internal {

// An optional quoted IMAP date-time ("_7-Mar-2024 09:05:00 +0100"); the zero
// DateTime, consuming nothing, when no quoted string follows. A bad one
// fails with "in date-time: <why>".
util::Result<DateTime> DecodeDateTime(imapwire::Decoder& dec);
// As DecodeDateTime, but a missing quoted string is the expectation error
// "date-time".
util::Result<DateTime> ExpectDateTime(imapwire::Decoder& dec);
// Parses the content of a quoted IMAP date-time.
util::Result<DateTime> ParseDateTime(std::string_view text);

// The most flags, mailbox attributes or capability names one response may
// list: far above what any server sends (Cyrus allows 128 keywords per
// mailbox), and what bounds the memory of a list of tiny entries.
inline constexpr size_t kMaxListItems = 10000;

util::Result<Flag> ExpectFlag(imapwire::Decoder& dec);
// A list of more than kMaxListItems fails with "more than N flags".
util::Result<std::vector<Flag>> ExpectFlagList(imapwire::Decoder& dec);
util::Result<MailboxAttr> ExpectMailboxAttr(imapwire::Decoder& dec);
// A list of more than kMaxListItems fails with "more than N attributes".
util::Result<std::vector<MailboxAttr>> ExpectMailboxAttrList(imapwire::Decoder& dec);
util::Result<Cap> ExpectCap(imapwire::Decoder& dec);

// The canonical spelling of a flag or a mailbox attribute (any case), or the
// text unchanged.
Flag CanonicalFlag(std::string_view flag);
MailboxAttr CanonicalMailboxAttr(std::string_view attr);

}  // namespace imap::internal
