/*
 * IMAP helper types. It names connection states, turns status responses into util::Error with the
 * imap::Error attached as detail, and formats addresses. A body-structure value holds either a
 * single part or a multipart behind one shared immutable node, and a depth-first walk hands each
 * part its numeric path. Capability lookups also answer for capabilities implied by others.
 */
#include "imap/imap.h"

#include <charconv>

#include "core/textutil.h"
#include "core/panic.h"

namespace imap {

std::string_view String(ConnState s) {
  switch (s) {
    case ConnState::None: return "none";
    case ConnState::NotAuthenticated: return "not authenticated";
    case ConnState::Authenticated: return "authenticated";
    case ConnState::Selected: return "selected";
    case ConnState::Logout: return "logout";
  }
  // Reached only for a value cast from an int outside the enumerators.
  util::Panicf("imap: unknown connection state {}", int(s));
}

// ---------------------------------------------------------------------------

std::string Error::Message() const {
  // E.g. Type "NO", Code "TRYCREATE", Text "no such mailbox" gives "imap: NO [TRYCREATE] no such
  // mailbox".
  std::string m = "imap: " + Type;
  if (!Code.empty()) m += " [" + Code + "]";
  m += ' ';
  m += Text.empty() ? std::string("<unknown>") : Text;
  return m;
}

util::Error Error::ToError() const {
  // The detail is a copy of this error, so callers can get Type and Code back through As<Error>()
  // even after wrapping.
  return util::Error(Message()).WithDetail(std::make_shared<Error>(*this));
}

util::Error NewError(StatusResponseType type, ResponseCode code, std::string text) {
  return Error(std::move(type), std::move(code), std::move(text)).ToError();
}

// ---------------------------------------------------------------------------

std::string Address::Addr() const {
  // If either half is empty the result is empty, never a lone "@host".
  if (Mailbox.empty() || Host.empty()) return "";
  return Mailbox + "@" + Host;
}

// ---------------------------------------------------------------------------

// Exactly one of the two is set. Each node is allocated at the size of its
// own kind: a multipart is far smaller than a single part, and a large
// mailbox keeps many of them.
struct BodyStructure::Node {
  const BodyStructureSinglePart* single = nullptr;
  const BodyStructureMultiPart* multi = nullptr;
};

BodyStructure::BodyStructure(BodyStructureSinglePart&& part) {
  // The derived node points Node::single at its own member; the node never moves after
  // make_shared, so the pointer stays valid, and BodyStructure copies share it.
  struct Single : Node {
    explicit Single(BodyStructureSinglePart&& p) : part(std::move(p)) { single = &part; }
    BodyStructureSinglePart part;
  };
  node_ = std::make_shared<const Single>(std::move(part));
}

BodyStructure::BodyStructure(BodyStructureMultiPart&& part) {
  struct Multi : Node {
    explicit Multi(BodyStructureMultiPart&& p) : part(std::move(p)) { multi = &part; }
    BodyStructureMultiPart part;
  };
  node_ = std::make_shared<const Multi>(std::move(part));
}

// The copying constructors copy into a temporary and delegate to the moving ones.
BodyStructure::BodyStructure(const BodyStructureSinglePart& part) : BodyStructure(BodyStructureSinglePart(part)) {}
BodyStructure::BodyStructure(const BodyStructureMultiPart& part) : BodyStructure(BodyStructureMultiPart(part)) {}

const BodyStructureSinglePart* BodyStructure::SinglePart() const { return node_ ? node_->single : nullptr; }

const BodyStructureMultiPart* BodyStructure::MultiPart() const { return node_ ? node_->multi : nullptr; }

const BodyStructureDisposition* BodyStructure::Disposition() const {
  if (!node_) util::Panicf("imap: empty body structure");
  // Relies on exactly one of single and multi being set in a non-empty node.
  return node_->single ? node_->single->Disposition() : node_->multi->Disposition();
}

std::string BodyStructure::MediaType() const {
  if (!node_) util::Panicf("imap: empty body structure");
  return node_->single ? node_->single->MediaType() : node_->multi->MediaType();
}

namespace {

void WalkMulti(const BodyStructure& node, std::vector<int> path, const BodyStructureWalkFunc& fn) {
  const BodyStructureMultiPart* mp = node.MultiPart();
  // The multipart itself is visited first; returning false skips all its children. The return
  // value for single-part children is ignored.
  if (!fn(path, node)) return;
  for (size_t i = 0; i < mp->Children.size(); ++i) {
    const BodyStructure& child = mp->Children[i];
    std::vector<int> p = path;
    // Paths are 1-based: the first child of the root's second child gets {2, 1}, while the
    // multipart root itself gets {}.
    p.push_back(int(i + 1));
    if (child.MultiPart()) {
      WalkMulti(child, std::move(p), fn);
    } else if (child.SinglePart()) {
      fn(std::move(p), child);
    } else {
      util::Panicf("unsupported body structure type (empty node)");
    }
  }
}

}  // namespace

void BodyStructure::Walk(const BodyStructureWalkFunc& fn) const {
  if (SinglePart()) {
    // A lone single part gets path {1}.
    fn(std::vector<int>{1}, *this);
  } else if (MultiPart()) {
    WalkMulti(*this, {}, fn);
  } else {
    util::Panicf("imap: empty body structure");
  }
}

bool operator==(const BodyStructure& a, const BodyStructure& b) {
  // The same node, or two empty ones, are equal. Otherwise parts compare by content, and a single
  // part never equals a multipart.
  if (a.node_ == b.node_) return true;
  if (!a.node_ || !b.node_) return false;
  if (a.node_->single) return b.node_->single && *a.node_->single == *b.node_->single;
  return b.node_->multi && *a.node_->multi == *b.node_->multi;
}

std::string BodyStructureSinglePart::MediaType() const {
  // Both halves are lowercased in ASCII, so "TEXT" and "Plain" give "text/plain".
  return textutil::ToLowerASCII(Type) + "/" + textutil::ToLowerASCII(Subtype);
}

const BodyStructureDisposition* BodyStructureSinglePart::Disposition() const {
  if (!Extended || !Extended->Disposition) return nullptr;
  return &*Extended->Disposition;
}

std::string BodyStructureSinglePart::Filename() const {
  if (const BodyStructureDisposition* d = Disposition()) {
    // A non-empty disposition filename wins; otherwise the Content-Type name parameter is
    // returned, even if it is empty.
    if (auto it = d->Params.find("filename"); it != d->Params.end() && !it->second.empty()) return it->second;
  }
  if (auto it = Params.find("name"); it != Params.end()) return it->second;
  return "";
}

std::string BodyStructureMultiPart::MediaType() const { return "multipart/" + textutil::ToLowerASCII(Subtype); }

const BodyStructureDisposition* BodyStructureMultiPart::Disposition() const {
  if (!Extended || !Extended->Disposition) return nullptr;
  return &*Extended->Disposition;
}

// ---------------------------------------------------------------------------

const std::vector<Cap>& ImpliedByIMAP4rev2() {
  static const std::vector<Cap> caps = {
      "NAMESPACE", "UNSELECT", "UIDPLUS", "ESEARCH",  "SEARCHRES", "ENABLE",   "IDLE",
      "SASL-IR",   "LIST-EXTENDED", "LIST-STATUS", "MOVE", "LITERAL-", "STATUS=SIZE", "CHILDREN",
  };
  return caps;
}

bool CapSet::Has(std::string_view c) const {
  // Direct presence first, then capabilities implied by IMAP4rev2, LITERAL+, QRESYNC or UTF8=ONLY.
  // APPENDLIMIT counts if it is bare or has a valid positive value.
  if (Contains(c)) return true;
  if (Contains("IMAP4rev2")) {
    for (const Cap& implied : ImpliedByIMAP4rev2()) {
      if (implied == c) return true;
    }
  }
  if (c == "LITERAL-" && Contains("LITERAL+")) return true;
  if (c == "CONDSTORE" && Contains("QRESYNC")) return true;
  if (c == "UTF8=ACCEPT" && Contains("UTF8=ONLY")) return true;
  if (c == "APPENDLIMIT") return AppendLimit().second;
  return false;
}

namespace {
std::vector<std::string> WithPrefix(const std::set<Cap, std::less<>>& caps, std::string_view prefix) {
  std::vector<std::string> out;
  for (const Cap& c : caps) {
    // The prefix is stripped, e.g. "AUTH=PLAIN" gives "PLAIN"; results follow the set's sorted
    // order.
    if (c.starts_with(prefix)) out.push_back(c.substr(prefix.size()));
  }
  return out;
}
}  // namespace

std::vector<std::string> CapSet::AuthMechanisms() const { return WithPrefix(caps_, "AUTH="); }

std::vector<QuotaResourceType> CapSet::QuotaResourceTypes() const { return WithPrefix(caps_, "QUOTA=RES-"); }

std::vector<ThreadAlgorithm> CapSet::ThreadAlgorithms() const { return WithPrefix(caps_, "THREAD="); }

std::pair<std::optional<uint32_t>, bool> CapSet::AppendLimit() const {
  // Bare APPENDLIMIT: no limit for every mailbox; STATUS tells per mailbox.
  if (Contains("APPENDLIMIT")) return {std::nullopt, true};
  constexpr std::string_view prefix = "APPENDLIMIT=";
  for (const Cap& c : caps_) {
    if (!c.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(c).substr(prefix.size());
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The whole remainder must parse as a positive uint32: "APPENDLIMIT=0" and "APPENDLIMIT=abc"
    // are skipped, while "APPENDLIMIT=10485760" gives {10485760, true}. The first valid entry in
    // set order wins.
    if (ec == std::errc() && ptr == rest.data() + rest.size() && !rest.empty() && v > 0) return {v, true};
  }
  // Without any valid limit the value is the largest uint32, flagged false as not advertised.
  return {uint32_t(0xFFFFFFFF), false};
}

}  // namespace imap
