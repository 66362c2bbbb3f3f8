// The records that cross the boundary between the IMAP client and its
// callers: message numbers and number sets, flags, mailbox attributes,
// capabilities, connection states, protocol errors, command options and the
// data commands return. Plain values; how they travel on the wire is the
// business of imapwire and imapclient.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "imap/internal/imapnum/imapnum.h"
#include "core/error.h"

namespace imap {

// ---------------------------------------------------------------------------
// Scalars

// A message's unique identifier; 0 stands for "*" inside number sets.
using UID = uint32_t;
using Flag = std::string;
using MailboxAttr = std::string;
// One capability name: "IMAP4rev1"/"IMAP4rev2" in that spelling, every other
// name in upper case.
using Cap = std::string;
// "OK", "NO", "BAD", "PREAUTH" or "BYE".
using StatusResponseType = std::string;
// The atom of a response code, as the server sent it.
using ResponseCode = std::string;
// The section-text word of a body section ("HEADER", "TEXT", ...); empty for
// the whole part.
using PartSpecifier = std::string;
using SearchCriteriaMetadataType = std::string;
using QuotaResourceType = std::string;
using ThreadAlgorithm = std::string;
// One access right, as its letter.
using Right = uint8_t;
// How SETACL changes a right set: its sign character.
using RightModification = uint8_t;
using RightsIdentifier = std::string;

// Access rights as their letters, in the order given (ACL, RFC 4314).
class RightSet : public std::vector<Right> {
 public:
  using vector::vector;
  // The letters of the text, in order: RightSet("lrs").
  explicit RightSet(std::string_view letters) : vector(letters.begin(), letters.end()) {}

  std::string String() const { return std::string(begin(), end()); }
  // This set followed by each of rights, in its order, that is not in it yet.
  RightSet Add(const RightSet& rights) const;
  // This set, in order, without any of rights.
  RightSet Remove(const RightSet& rights) const;
  // The same letters on both sides, whatever their order and repetition.
  bool Equal(const RightSet& other) const;
};

enum class ConnState : int {
  None = 0,
  NotAuthenticated = 1,
  Authenticated = 2,
  Selected = 3,
  Logout = 4,
};
// "none", "not authenticated", "authenticated", "selected", "logout"; any
// other value is a programming error and panics.
std::string_view String(ConnState s);

enum class StoreFlagsOp : int {
  Set = 0,  // FLAGS: replace
  Add = 1,  // +FLAGS
  Del = 2,  // -FLAGS
};

inline constexpr std::string_view StatusResponseTypeOK = "OK";
inline constexpr std::string_view StatusResponseTypeNO = "NO";
inline constexpr std::string_view StatusResponseTypeBAD = "BAD";
inline constexpr std::string_view StatusResponseTypePREAUTH = "PREAUTH";
inline constexpr std::string_view StatusResponseTypeBYE = "BYE";

// Flags with a canonical spelling, whatever case the server used.
inline constexpr std::string_view FlagSeen = "\\Seen";
inline constexpr std::string_view FlagAnswered = "\\Answered";
inline constexpr std::string_view FlagFlagged = "\\Flagged";
inline constexpr std::string_view FlagDeleted = "\\Deleted";
inline constexpr std::string_view FlagDraft = "\\Draft";
inline constexpr std::string_view FlagForwarded = "$Forwarded";
inline constexpr std::string_view FlagMDNSent = "$MDNSent";
inline constexpr std::string_view FlagJunk = "$Junk";
inline constexpr std::string_view FlagNotJunk = "$NotJunk";
inline constexpr std::string_view FlagPhishing = "$Phishing";
inline constexpr std::string_view FlagImportant = "$Important";
// In PERMANENTFLAGS: new keywords may be created.
inline constexpr std::string_view FlagWildcard = "\\*";

// Mailbox attributes with a canonical spelling.
inline constexpr std::string_view MailboxAttrNonExistent = "\\NonExistent";
inline constexpr std::string_view MailboxAttrNoInferiors = "\\Noinferiors";
inline constexpr std::string_view MailboxAttrNoSelect = "\\Noselect";
inline constexpr std::string_view MailboxAttrHasChildren = "\\HasChildren";
inline constexpr std::string_view MailboxAttrHasNoChildren = "\\HasNoChildren";
inline constexpr std::string_view MailboxAttrMarked = "\\Marked";
inline constexpr std::string_view MailboxAttrUnmarked = "\\Unmarked";
inline constexpr std::string_view MailboxAttrSubscribed = "\\Subscribed";
inline constexpr std::string_view MailboxAttrRemote = "\\Remote";
inline constexpr std::string_view MailboxAttrAll = "\\All";
inline constexpr std::string_view MailboxAttrArchive = "\\Archive";
inline constexpr std::string_view MailboxAttrDrafts = "\\Drafts";
inline constexpr std::string_view MailboxAttrFlagged = "\\Flagged";
inline constexpr std::string_view MailboxAttrJunk = "\\Junk";
inline constexpr std::string_view MailboxAttrSent = "\\Sent";
inline constexpr std::string_view MailboxAttrTrash = "\\Trash";
inline constexpr std::string_view MailboxAttrImportant = "\\Important";

// ---------------------------------------------------------------------------
// Date-times

// A point in time with the zone offset it was written in. The zero value
// (Valid false) means "not set".
struct DateTime {
  std::chrono::sys_time<std::chrono::nanoseconds> Time{};  // the instant
  int32_t Offset = 0;  // seconds east of UTC
  bool Valid = false;

  static DateTime At(std::chrono::sys_time<std::chrono::nanoseconds> t, int32_t offset_seconds) {
    return DateTime{t, offset_seconds, true};
  }
  bool IsZero() const { return !Valid; }
  // The wall-clock time at the offset.
  std::chrono::local_time<std::chrono::nanoseconds> Local() const {
    return std::chrono::local_time<std::chrono::nanoseconds>(Time.time_since_epoch() + std::chrono::seconds(Offset));
  }

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// ---------------------------------------------------------------------------
// Number sets (operations and text form: imapnum)

using SeqRange = imapnum::Range;
using UIDRange = imapnum::Range;

namespace detail {
// The shared body of SeqSet and UIDSet: both forward to imapnum::Set.
template <typename Derived>
class NumSetBase {
 public:
  NumSetBase() = default;
  explicit NumSetBase(imapnum::Set s) : set_(std::move(s)) {}

  void AddNum(std::initializer_list<uint32_t> nums) {
    Changed();
    set_.AddNum(nums);
  }
  void AddNum(uint32_t n) {
    Changed();
    set_.AddNum(n);
  }
  void AddRange(uint32_t start, uint32_t stop) {
    Changed();
    set_.AddRange(start, stop);
  }
  void AddSet(const Derived& other) {
    Changed();
    set_.AddSet(other.set_);
  }
  bool Contains(uint32_t n) const { return set_.Contains(n); }
  // See imapnum::Set::Nums: fails for "*" and past the limit.
  util::Result<std::vector<uint32_t>> Nums(size_t limit = imapnum::kMaxNums) const { return set_.Nums(limit); }
  // See imapnum::Set::Walk: visits numbers without a list.
  template <typename Fn>
  bool Walk(Fn&& fn) const {
    return set_.Walk(std::forward<Fn>(fn));
  }
  bool Empty() const { return set_.Empty(); }
  const std::vector<imapnum::Range>& Ranges() const { return set_.Ranges(); }
  const imapnum::Set& numSet() const { return set_; }

 protected:
  void Changed() { static_cast<Derived*>(this)->OnChange(); }
  void OnChange() {}
  imapnum::Set set_;
};
}  // namespace detail

// A set of message sequence numbers.
class SeqSet : public detail::NumSetBase<SeqSet> {
  friend class detail::NumSetBase<SeqSet>;

 public:
  using NumSetBase::NumSetBase;
  SeqSet(std::initializer_list<uint32_t> nums) { set_.AddNum(nums); }
  bool Dynamic() const { return set_.Dynamic(); }
  std::string String() const { return set_.String(); }
  friend bool operator==(const SeqSet& a, const SeqSet& b) { return a.set_ == b.set_; }
};

// A set of UIDs; also the SEARCHRES marker ("$": the result saved by the last
// SEARCH with the SAVE return option).
class UIDSet : public detail::NumSetBase<UIDSet> {
  friend class detail::NumSetBase<UIDSet>;

 public:
  using NumSetBase::NumSetBase;
  UIDSet(std::initializer_list<uint32_t> nums) { set_.AddNum(nums); }
  // The SEARCHRES marker. It is told apart by a mark, not by content: an
  // ordinary empty set is not the marker.
  static UIDSet SearchRes() {
    UIDSet s;
    s.searchres_ = true;
    return s;
  }
  bool IsSearchRes() const { return searchres_; }
  bool Dynamic() const { return searchres_ || set_.Dynamic(); }
  std::string String() const { return searchres_ ? std::string("$") : set_.String(); }
  friend bool operator==(const UIDSet& a, const UIDSet& b) {
    return a.searchres_ == b.searchres_ && a.set_ == b.set_;
  }

 private:
  // Adding to the marker makes an ordinary set.
  void OnChange() { searchres_ = false; }
  bool searchres_ = false;
};

// A number set of either kind.
class NumSet : public std::variant<SeqSet, UIDSet> {
 public:
  using variant::variant;
  // True when the set holds "*" (or is the SEARCHRES marker).
  bool Dynamic() const {
    return std::visit([](const auto& s) { return s.Dynamic(); }, base());
  }
  std::string String() const {
    return std::visit([](const auto& s) { return s.String(); }, base());
  }
  const imapnum::Set& numSet() const {
    return std::visit([](const auto& s) -> const imapnum::Set& { return s.numSet(); }, base());
  }
  const SeqSet* AsSeqSet() const { return std::get_if<SeqSet>(&base()); }
  const UIDSet* AsUIDSet() const { return std::get_if<UIDSet>(&base()); }

 private:
  const variant& base() const { return *this; }
};

// Whether a number set is the SEARCHRES marker.
inline bool IsSearchRes(const NumSet& s) {
  const UIDSet* u = s.AsUIDSet();
  return u && u->IsSearchRes();
}

// ---------------------------------------------------------------------------
// Protocol error: the detail of a tagged NO or BAD reply or of an unusable
// greeting, reachable from a util::Error with err.As<imap::Error>().

struct Error : util::ErrorDetail {
  StatusResponseType Type;
  ResponseCode Code;
  std::string Text;

  Error() = default;
  Error(StatusResponseType type, ResponseCode code, std::string text)
      : Type(std::move(type)), Code(std::move(code)), Text(std::move(text)) {}

  // "imap: NO [CODE] text" ("<unknown>" for empty text, no brackets without
  // a code).
  std::string Message() const;
  // A util::Error with this message and this record as its detail.
  util::Error ToError() const;
};

util::Error NewError(StatusResponseType type, ResponseCode code, std::string text);

// ---------------------------------------------------------------------------
// Literal stream: the bytes of one literal as they arrive.

class LiteralReader {
 public:
  virtual ~LiteralReader() = default;
  // Fills up to size bytes of buf; 0 (for size > 0) means the literal has
  // ended. An input that ends early is an error.
  virtual util::Result<size_t> Read(char* buf, size_t size) = 0;
  // The literal's declared length in bytes.
  virtual int64_t Size() const = 0;
};

// ---------------------------------------------------------------------------
// Envelope and addresses

struct Address {
  std::string Name;     // display name
  std::string Mailbox;  // local part (the group name for a group start)
  std::string Host;     // domain

  // Mailbox@Host, or empty when either is empty.
  std::string Addr() const;
  bool IsGroupStart() const { return Host.empty() && !Mailbox.empty(); }
  bool IsGroupEnd() const { return Host.empty() && Mailbox.empty(); }

  friend bool operator==(const Address&, const Address&) = default;
};

struct Envelope {
  DateTime Date;
  std::string Subject;
  std::vector<Address> From;
  std::vector<Address> Sender;
  std::vector<Address> ReplyTo;
  std::vector<Address> To;
  std::vector<Address> Cc;
  std::vector<Address> Bcc;
  std::vector<std::string> InReplyTo;  // message identifiers, without <>
  std::string MessageID;               // without <>

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// ---------------------------------------------------------------------------
// Body structure: a tree of single parts and multiparts. A BodyStructure is
// a shared, immutable node: copying it is cheap and shares the tree.

using Params = std::map<std::string, std::string>;  // lower-case keys

struct BodyStructureDisposition {
  std::string Value;  // "attachment", "inline", ...
  imap::Params Params;

  friend bool operator==(const BodyStructureDisposition&, const BodyStructureDisposition&) = default;
};

struct BodyStructureSinglePart;
struct BodyStructureMultiPart;
class BodyStructure;

// Gets the part path (IMAP part numbers from 1; a list the visitor may keep)
// and the node; answers whether to descend into a multipart's children.
using BodyStructureWalkFunc = std::function<bool(std::vector<int> path, const BodyStructure& node)>;

class BodyStructure {
 public:
  // An empty node, for late assignment; the operations below need a node.
  BodyStructure() = default;
  // A node is built once per part of every fetched message: moved into
  // place, not moved twice through a by-value parameter.
  BodyStructure(const BodyStructureSinglePart& part);
  BodyStructure(BodyStructureSinglePart&& part);
  BodyStructure(const BodyStructureMultiPart& part);
  BodyStructure(BodyStructureMultiPart&& part);

  explicit operator bool() const { return node_ != nullptr; }
  // The node as its kind, or null.
  const BodyStructureSinglePart* SinglePart() const;
  const BodyStructureMultiPart* MultiPart() const;

  // The disposition of the node's extension data, or null.
  const BodyStructureDisposition* Disposition() const;
  // "type/subtype" in lower case.
  std::string MediaType() const;
  void Walk(const BodyStructureWalkFunc& fn) const;

  // Deep comparison of the trees.
  friend bool operator==(const BodyStructure& a, const BodyStructure& b);

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

struct BodyStructureMessageRFC822 {
  std::optional<imap::Envelope> Envelope;
  imap::BodyStructure BodyStructure;  // the enclosed message
  int64_t NumLines = 0;

  friend bool operator==(const BodyStructureMessageRFC822&, const BodyStructureMessageRFC822&) = default;
};

struct BodyStructureText {
  int64_t NumLines = 0;

  friend bool operator==(const BodyStructureText&, const BodyStructureText&) = default;
};

struct BodyStructureSinglePartExt {
  std::optional<BodyStructureDisposition> Disposition;
  std::vector<std::string> Language;
  std::string Location;

  friend bool operator==(const BodyStructureSinglePartExt&, const BodyStructureSinglePartExt&) = default;
};

struct BodyStructureSinglePart {
  std::string Type;
  std::string Subtype;
  imap::Params Params;  // content-type parameters
  std::string ID;       // content identifier
  std::string Description;
  std::string Encoding;  // transfer encoding
  uint32_t Size = 0;     // bytes
  std::optional<BodyStructureMessageRFC822> MessageRFC822;  // an enclosed message
  std::optional<BodyStructureText> Text;                    // text parts
  std::optional<BodyStructureSinglePartExt> Extended;       // only when the server sent it

  std::string MediaType() const;
  const BodyStructureDisposition* Disposition() const;
  // The disposition's "filename" when present and not empty, else the
  // content-type parameter "name" (empty when absent).
  std::string Filename() const;

  friend bool operator==(const BodyStructureSinglePart&, const BodyStructureSinglePart&) = default;
};

struct BodyStructureMultiPartExt {
  imap::Params Params;
  std::optional<BodyStructureDisposition> Disposition;
  std::vector<std::string> Language;
  std::string Location;

  friend bool operator==(const BodyStructureMultiPartExt&, const BodyStructureMultiPartExt&) = default;
};

struct BodyStructureMultiPart {
  std::vector<BodyStructure> Children;
  std::string Subtype;
  std::optional<BodyStructureMultiPartExt> Extended;

  std::string MediaType() const;
  const BodyStructureDisposition* Disposition() const;

  friend bool operator==(const BodyStructureMultiPart&, const BodyStructureMultiPart&) = default;
};

// ---------------------------------------------------------------------------
// Fetch requests

struct SectionPartial {
  int64_t Offset = 0;
  int64_t Size = 0;

  friend bool operator==(const SectionPartial&, const SectionPartial&) = default;
};

struct FetchItemBodyStructure {
  bool Extended = false;  // BODYSTRUCTURE rather than BODY

  friend bool operator==(const FetchItemBodyStructure&, const FetchItemBodyStructure&) = default;
};

struct FetchItemBodySection {
  PartSpecifier Specifier;
  std::vector<int> Part;
  std::vector<std::string> HeaderFields;
  std::vector<std::string> HeaderFieldsNot;
  std::optional<SectionPartial> Partial;
  bool Peek = false;  // do not set \Seen

  friend bool operator==(const FetchItemBodySection&, const FetchItemBodySection&) = default;
};

struct FetchItemBinarySection {
  std::vector<int> Part;
  std::optional<SectionPartial> Partial;
  bool Peek = false;

  friend bool operator==(const FetchItemBinarySection&, const FetchItemBinarySection&) = default;
};

struct FetchItemBinarySectionSize {
  std::vector<int> Part;

  friend bool operator==(const FetchItemBinarySectionSize&, const FetchItemBinarySectionSize&) = default;
};

struct FetchOptions {
  std::optional<FetchItemBodyStructure> BodyStructure;
  bool Envelope = false;
  bool Flags = false;
  bool InternalDate = false;
  bool RFC822Size = false;
  bool UID = false;
  std::vector<FetchItemBodySection> BodySection;
  std::vector<FetchItemBinarySection> BinarySection;
  std::vector<FetchItemBinarySectionSize> BinarySectionSize;
  bool ModSeq = false;
  uint64_t ChangedSince = 0;
};

// ---------------------------------------------------------------------------
// Search

struct SearchCriteriaHeaderField {
  std::string Key;
  std::string Value;

  friend bool operator==(const SearchCriteriaHeaderField&, const SearchCriteriaHeaderField&) = default;
};

struct SearchCriteriaModSeq {
  uint64_t ModSeq = 0;
  std::string MetadataName;
  SearchCriteriaMetadataType MetadataType;

  friend bool operator==(const SearchCriteriaModSeq&, const SearchCriteriaModSeq&) = default;
};

// All members are joined by AND.
struct SearchCriteria {
  std::vector<SeqSet> SeqNum;
  std::vector<UIDSet> UID;
  DateTime Since;  // only the date counts, here and below
  DateTime Before;
  DateTime SentSince;
  DateTime SentBefore;
  std::vector<SearchCriteriaHeaderField> Header;
  std::vector<std::string> Body;
  std::vector<std::string> Text;
  std::vector<imap::Flag> Flag;
  std::vector<imap::Flag> NotFlag;
  int64_t Larger = 0;   // 0 = not set
  int64_t Smaller = 0;  // 0 = not set
  std::vector<SearchCriteria> Not;
  std::vector<std::pair<SearchCriteria, SearchCriteria>> Or;
  std::optional<SearchCriteriaModSeq> ModSeq;

  // Defaulted out of line: clang cannot otherwise decide whether a record
  // holding pairs of itself can be copied.
  SearchCriteria();
  SearchCriteria(const SearchCriteria&);
  SearchCriteria(SearchCriteria&&) noexcept;
  SearchCriteria& operator=(const SearchCriteria&);
  SearchCriteria& operator=(SearchCriteria&&) noexcept;
  ~SearchCriteria();

  // Narrows this criteria to the messages both match: lists are joined, the
  // later Since/SentSince, the earlier Before/SentBefore, the greater
  // Larger and the smaller Smaller win; ModSeq stays this one's.
  void And(const SearchCriteria& other);
};

struct SearchOptions {
  bool ReturnMin = false;
  bool ReturnMax = false;
  bool ReturnAll = false;
  bool ReturnCount = false;
  bool ReturnSave = false;
};

struct SearchData {
  std::optional<NumSet> All;  // a SeqSet or a UIDSet after the kind of search
  uint32_t Min = 0;
  uint32_t Max = 0;
  uint32_t Count = 0;
  uint64_t ModSeq = 0;

  // The UIDs of All in ascending order when All is a UIDSet; empty when All
  // is absent or a SeqSet. A server may answer 1:4294967294 in a few bytes:
  // past limit numbers this fails with imapnum::ErrTooManyNums. All holding
  // "*" is a programming error (the readers never produce one) and panics.
  util::Result<std::vector<imap::UID>> AllUIDs(size_t limit = imapnum::kMaxNums) const;
  // The same for sequence numbers, when All is a SeqSet.
  util::Result<std::vector<uint32_t>> AllSeqNums(size_t limit = imapnum::kMaxNums) const;
};

// ---------------------------------------------------------------------------
// Mailbox commands

struct StatusOptions {
  bool NumMessages = false;
  bool NumRecent = false;
  bool UIDNext = false;
  bool UIDValidity = false;
  bool NumUnseen = false;
  bool NumDeleted = false;
  bool Size = false;
  bool AppendLimit = false;
  bool DeletedStorage = false;
  bool HighestModSeq = false;
};

// An absent optional item was not returned.
struct StatusData {
  std::string Mailbox;
  std::optional<uint32_t> NumMessages;
  std::optional<uint32_t> NumRecent;
  imap::UID UIDNext = 0;
  uint32_t UIDValidity = 0;
  std::optional<uint32_t> NumUnseen;
  std::optional<uint32_t> NumDeleted;
  std::optional<int64_t> Size;
  std::optional<uint32_t> AppendLimit;
  std::optional<int64_t> DeletedStorage;
  uint64_t HighestModSeq = 0;

  friend bool operator==(const StatusData&, const StatusData&) = default;
};

struct ListDataChildInfo {
  bool Subscribed = false;

  friend bool operator==(const ListDataChildInfo&, const ListDataChildInfo&) = default;
};

struct ListData {
  std::vector<MailboxAttr> Attrs;
  char32_t Delim = 0;   // the hierarchy delimiter; 0 for NIL
  std::string Mailbox;  // decoded
  std::optional<ListDataChildInfo> ChildInfo;
  std::string OldName;
  std::optional<StatusData> Status;

  friend bool operator==(const ListData&, const ListData&) = default;
};

struct SelectOptions {
  bool ReadOnly = false;
  bool CondStore = false;
};

struct SelectData {
  std::vector<imap::Flag> Flags;
  std::vector<imap::Flag> PermanentFlags;
  uint32_t NumMessages = 0;
  uint32_t FirstUnseenSeqNum = 0;
  uint32_t NumRecent = 0;
  imap::UID UIDNext = 0;
  uint32_t UIDValidity = 0;
  std::optional<ListData> List;
  uint64_t HighestModSeq = 0;
};

struct ListOptions {
  bool SelectSubscribed = false;
  bool SelectRemote = false;
  bool SelectRecursiveMatch = false;
  bool SelectSpecialUse = false;
  bool ReturnSubscribed = false;
  bool ReturnChildren = false;
  std::optional<StatusOptions> ReturnStatus;
  bool ReturnSpecialUse = false;
};

struct NamespaceDescriptor {
  std::string Prefix;
  char32_t Delim = 0;  // 0 for NIL

  friend bool operator==(const NamespaceDescriptor&, const NamespaceDescriptor&) = default;
};

struct NamespaceData {
  std::vector<NamespaceDescriptor> Personal;
  std::vector<NamespaceDescriptor> Other;
  std::vector<NamespaceDescriptor> Shared;
};

struct CreateOptions {
  std::vector<MailboxAttr> SpecialUse;
};

struct RenameOptions {};

struct StoreFlags {
  StoreFlagsOp Op = StoreFlagsOp::Set;
  bool Silent = false;
  std::vector<imap::Flag> Flags;
};

struct StoreOptions {
  uint64_t UnchangedSince = 0;  // 0 = not sent
};

struct AppendOptions {
  std::vector<imap::Flag> Flags;
  DateTime Time;
};

// From the APPENDUID response code.
struct AppendData {
  imap::UID UID = 0;
  uint32_t UIDValidity = 0;
};

// From the COPYUID response code.
struct CopyData {
  uint32_t UIDValidity = 0;
  UIDSet SourceUIDs;
  UIDSet DestUIDs;
};

// Empty members were not sent.
struct IDData {
  std::string Name;
  std::string Version;
  std::string OS;
  std::string OSVersion;
  std::string Vendor;
  std::string SupportURL;
  std::string Address;
  std::string Date;
  std::string Command;
  std::string Arguments;
  std::string Environment;

  friend bool operator==(const IDData&, const IDData&) = default;
};

// ---------------------------------------------------------------------------
// Capabilities

// The fourteen capabilities that IMAP4rev2 implies, in a fixed order.
const std::vector<Cap>& ImpliedByIMAP4rev2();

// A set of capability names (membership only).
class CapSet {
 public:
  CapSet() = default;
  CapSet(std::initializer_list<Cap> caps) : caps_(caps) {}

  void Add(Cap c) { caps_.insert(std::move(c)); }
  void Remove(const Cap& c) { caps_.erase(c); }
  bool Contains(std::string_view c) const { return caps_.find(c) != caps_.end(); }
  size_t Size() const { return caps_.size(); }
  auto begin() const { return caps_.begin(); }
  auto end() const { return caps_.end(); }

  // Membership with the implications: IMAP4rev2 implies its fourteen,
  // LITERAL+ implies LITERAL-, QRESYNC implies CONDSTORE, UTF8=ONLY implies
  // UTF8=ACCEPT, and APPENDLIMIT follows AppendLimit's answer.
  bool Has(std::string_view c) const;
  CapSet Copy() const { return *this; }
  // The mechanism of every AUTH= member.
  std::vector<std::string> AuthMechanisms() const;
  // (limit, supported): bare APPENDLIMIT gives no limit and supported; the
  // first APPENDLIMIT=n with 0 < n < 2^32 gives n; otherwise 4294967295 and
  // not supported.
  std::pair<std::optional<uint32_t>, bool> AppendLimit() const;
  std::vector<QuotaResourceType> QuotaResourceTypes() const;
  std::vector<ThreadAlgorithm> ThreadAlgorithms() const;

  friend bool operator==(const CapSet&, const CapSet&) = default;

 private:
  std::set<Cap, std::less<>> caps_;
};

}  // namespace imap
