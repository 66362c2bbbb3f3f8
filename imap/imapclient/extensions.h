// The extensions ENABLE (RFC 5161), ID (RFC 2971), METADATA (RFC 5464),
// QUOTA (RFC 9208) and ACL (RFC 4314): their records and the readers of
// their untagged replies. IDLE is in idle.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap.h"
#include "imap/imapclient/client.h"
#include "imap/internal/imapwire/decoder.h"
#include "core/error.h"

namespace imapclient {

struct EnableData {
  imap::CapSet Caps;  // what the server turned on
};

enum class GetMetadataDepth : int {
  Zero = 0,  // the server's default; not sent
  One = 1,
  Infinity = -1,
};
// "0", "1" or "infinity"; any other value is a programming error and panics.
std::string_view String(GetMetadataDepth d);

struct GetMetadataOptions {
  std::optional<uint32_t> MaxSize;
  GetMetadataDepth Depth = GetMetadataDepth::Zero;
};

// Entry values; an absent value is NIL.
using MetadataEntries = std::map<std::string, std::optional<std::string>>;

struct GetMetadataData {
  std::string Mailbox;
  MetadataEntries Entries;
};

struct QuotaResourceData {
  int64_t Usage = 0;
  int64_t Limit = 0;

  friend bool operator==(const QuotaResourceData&, const QuotaResourceData&) = default;
};

struct QuotaData {
  std::string Root;
  std::map<imap::QuotaResourceType, QuotaResourceData> Resources;
};

struct MyRightsData {
  std::string Mailbox;
  imap::RightSet Rights;
};

struct GetACLData {
  std::string Mailbox;
  std::map<imap::RightsIdentifier, imap::RightSet> Rights;
};

// ---- commands: Wait returns the data that came before the tagged reply,
// with the outcome ----

class EnableCommand : public CommandBase {
 public:
  // Caps: what the server reports enabled of what was asked.
  util::Partial<EnableData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  EnableData data_;
  std::vector<imap::Cap> asked_;
};

class IDCommand : public CommandBase {
 public:
  // The server's identification.
  util::Partial<imap::IDData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  imap::IDData data_;
};

class GetMetadataCommand : public CommandBase {
 public:
  explicit GetMetadataCommand(std::string mailbox) : mailbox_(std::move(mailbox)) {}
  util::Partial<GetMetadataData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  std::string mailbox_;  // replies are matched by it
  GetMetadataData data_;
};

class GetQuotaCommand : public CommandBase {
 public:
  explicit GetQuotaCommand(std::string root) : root_(std::move(root)) {}
  // Absent when the server sent no QUOTA reply for the root.
  util::Partial<std::optional<QuotaData>> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  std::string root_;
  std::optional<QuotaData> data_;
};

class GetQuotaRootCommand : public CommandBase {
 public:
  explicit GetQuotaRootCommand(std::string mailbox) : mailbox_(std::move(mailbox)) {}
  // One record per quota root of the mailbox that the server reported.
  util::Partial<std::vector<QuotaData>> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  std::string mailbox_;
  std::vector<std::string> roots_;  // from the QUOTAROOT reply
  std::vector<QuotaData> data_;
};

class MyRightsCommand : public CommandBase {
 public:
  util::Partial<MyRightsData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  MyRightsData data_;
};

class GetACLCommand : public CommandBase {
 public:
  util::Partial<GetACLData> Wait(const util::Ctx& ctx);

 private:
  friend class Client;
  GetACLData data_;
};

class SetACLCommand : public Command {};

// ---- readers of the untagged replies (on the reader thread) ----

// ID, from the blank after the name: NIL or a list of key-value pairs.
util::Result<imap::IDData> readID(imapwire::Decoder& dec);

// A METADATA reply: values in a list, or bare entry names (an unsolicited
// notice that the entries changed).
struct metadataResp {
  std::string Mailbox;
  std::vector<std::string> EntryList;
  MetadataEntries EntryValues;
};
// From the mailbox name on (the blank before it is the dispatcher's).
util::Result<metadataResp> readMetadataResp(imapwire::Decoder& dec);

// QUOTA, from the root on.
util::Result<QuotaData> readQuotaResponse(imapwire::Decoder& dec);

struct quotaRootResp {
  std::string Mailbox;
  std::vector<std::string> Roots;
};
// QUOTAROOT, from the mailbox name on.
util::Result<quotaRootResp> readQuotaRoot(imapwire::Decoder& dec);

// MYRIGHTS, from the mailbox name on.
util::Result<MyRightsData> readMyRights(imapwire::Decoder& dec);
// ACL, from the mailbox name on.
util::Result<GetACLData> readGetACL(imapwire::Decoder& dec);

}  // namespace imapclient
