#include "internal/emails/content/sanitize.h"

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gumbo.h>
#include <sys/mman.h>

#include "core/textutil.h"
#include "core/panic.h"
#include "internal/emails/content/sanitize_cost.h"

namespace emails {
namespace {

// ---- parse bounds ----------------------------------------------------------
//
// gumbo's cost is not linear in its input: scope checks walk the open
// elements on most tags and text runs (deep nesting makes it quadratic),
// duplicate attributes are looked up one by one on each tag, and every
// comment, bogus comment and element is a node of a hundred bytes or more.
// MeasureHTML prices all of that in one linear pass before parsing.
//
// gumbo allocates through the arena below and its tree is released with the
// arena as a whole: gumbo's own tree destructor recurses once per nesting
// level, which overflows the stack on deeply nested input. The arena also
// holds a hard time and memory limit, for input whose parse the estimate
// prices too low (misnested formatting elements are rebuilt by the tree
// builder, which the estimate does not follow), and abandons the parse
// when either runs out.

constexpr unsigned kClockCheckEvery = 256;

// A parse writes tens of megabytes of fresh memory (23 MB for a 2 MB
// newsletter). Faulted in 4 KB pages, that cost twice the parse itself, so
// blocks of 2 MB and more are aligned to and advised for transparent huge
// pages; smaller blocks keep small parses small.
constexpr size_t kHugePage = size_t(2) << 20;

struct FreeBlock {
  void operator()(std::byte* p) const { std::free(p); }
};
using Block = std::unique_ptr<std::byte[], FreeBlock>;

Block NewBlock(size_t size) {
  if (size < kHugePage) return Block(static_cast<std::byte*>(std::malloc(size)));
  const size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
  Block b(static_cast<std::byte*>(std::aligned_alloc(kHugePage, rounded)));
  if (b) (void)::madvise(b.get(), rounded, MADV_HUGEPAGE);  // a hint; without it the pages are small
  return b;
}

class ParseArena {
 public:
  explicit ParseArena(const HTMLPolicy::ParseLimits& limits)
      : time_budget_(limits.max_time),
        deadline_(std::chrono::steady_clock::now() + time_budget_),
        memory_limit_(limits.max_parse_memory) {}

  void* Alloc(size_t n) {
    if (++calls_ % kClockCheckEvery == 0 && std::chrono::steady_clock::now() > deadline_) {
      over_time_ = true;
      std::longjmp(abandon, 1);
    }
    n = (n + 15) & ~size_t(15);
    if (n > left_) {
      size_t size = std::max(n, next_block_);
      if (next_block_ < kMaxBlock) next_block_ *= 2;
      total_ += size;
      if (total_ > memory_limit_) std::longjmp(abandon, 1);
      Block block = NewBlock(size);
      if (!block) std::longjmp(abandon, 1);
      blocks_.push_back(std::move(block));
      cur_ = blocks_.back().get();
      left_ = size;
    }
    void* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }

  bool over_time() const { return over_time_; }
  size_t memory_limit() const { return memory_limit_; }
  std::chrono::nanoseconds time_budget() const { return time_budget_; }

  std::jmp_buf abandon;

 private:
  static constexpr size_t kMaxBlock = size_t(4) << 20;
  std::chrono::nanoseconds time_budget_;
  std::chrono::steady_clock::time_point deadline_;
  size_t memory_limit_;
  std::vector<Block> blocks_;
  std::byte* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_block_ = size_t(64) << 10;
  size_t total_ = 0;
  unsigned calls_ = 0;
  bool over_time_ = false;
};

void* ArenaAlloc(void* arena, size_t n) { return static_cast<ParseArena*>(arena)->Alloc(n); }
void ArenaFree(void*, void*) {}

// Kept apart so that nothing with a destructor lives between setjmp and the
// jump back. Returns nullptr when the arena abandoned the parse.
GumboOutput* ParseInArena(ParseArena* arena, std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = ArenaAlloc;
  options.deallocator = ArenaFree;
  options.userdata = arena;
  options.max_errors = 0;  // parse errors are of no use here
  if (setjmp(arena->abandon) != 0) return nullptr;
  return gumbo_parse_with_options(&options, html.data(), html.size());
}

// ---- output ----------------------------------------------------------------


bool IsVoid(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BR: case GUMBO_TAG_COL:
    case GUMBO_TAG_EMBED: case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_KEYGEN: case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// The tag name of an element gumbo does not know, as written.
std::string_view UnknownTagName(const GumboElement& el) {
  GumboStringPiece piece = el.original_tag;
  if (piece.data == nullptr) return {};
  gumbo_tag_from_original_text(&piece);
  return {piece.data, piece.length};
}

// ---- attribute values --------------------------------------------------------

// HTML's ASCII white space.
constexpr std::string_view kHTMLSpace = " \t\n\r\f";

bool AllDigits(std::string_view v, size_t max) {
  if (v.empty() || v.size() > max) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  v = textutil::Trim(v, kHTMLSpace);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return textutil::EqualFoldASCII(v, w); });
}

bool ValidDir(std::string_view v) { return OneOf(v, {"ltr", "rtl", "auto"}); }
bool ValidLang(std::string_view v) {
  return !v.empty() && v.size() <= 35 && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}
// A size in pixels or per cent: "600", "600px", "100%".
bool ValidLength(std::string_view v) {
  v = textutil::Trim(v, kHTMLSpace);
  if (v.ends_with('%')) {
    v.remove_suffix(1);
  } else if (v.size() > 2 && textutil::EqualFoldASCII(v.substr(v.size() - 2), "px")) {
    v.remove_suffix(2);
  }
  return AllDigits(v, 6);
}
bool ValidCount(std::string_view v) { return AllDigits(textutil::Trim(v, kHTMLSpace), 4); }
bool ValidInteger(std::string_view v) {
  v = textutil::Trim(v, kHTMLSpace);
  if (v.starts_with('-')) v.remove_prefix(1);
  return AllDigits(v, 9);
}
bool ValidListType(std::string_view v) { return v == "1" || v == "a" || v == "A" || v == "i" || v == "I"; }
bool ValidAlign(std::string_view v) { return OneOf(v, {"left", "center", "right", "justify"}); }
bool ValidVAlign(std::string_view v) { return OneOf(v, {"top", "middle", "bottom", "baseline"}); }
bool ValidScope(std::string_view v) { return OneOf(v, {"row", "col", "rowgroup", "colgroup"}); }
bool ValidDateTime(std::string_view v) {
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == 'T' || c == 't' || c == 'Z' || c == 'z' || c == ':' || c == '+' ||
           c == '-' || c == '.' || c == ' ';
  });
}
bool ValidOpen(std::string_view v) { return v.empty() || textutil::EqualFoldASCII(v, "open"); }
bool ValidReversed(std::string_view v) { return v.empty() || textutil::EqualFoldASCII(v, "reversed"); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      default: continue;
    }
    out.append(s.substr(start, i - start));
    out.append(rep);
    start = i + 1;
  }
  out.append(s.substr(start));
}

std::optional<std::string_view> SafeURL(std::string_view value) {
  // Browsers strip leading and trailing C0 controls and spaces.
  while (!value.empty() && uint8_t(value.front()) <= 0x20) value.remove_prefix(1);
  while (!value.empty() && uint8_t(value.back()) <= 0x20) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Browsers delete tabs and line breaks inside a URL ("java\nscript:"), so
  // a URL holding any control character does not parse here.
  for (size_t i = 0; i < value.size(); ++i) {
    const uint8_t c = uint8_t(value[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '%' && (i + 2 >= value.size() || !IsHex(value[i + 1]) || !IsHex(value[i + 2]))) return std::nullopt;
  }
  if (value.front() == '#') return value;

  size_t colon = 0;
  while (colon < value.size() && value[colon] != ':') {
    const char c = value[colon];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (colon > 0 && other))) return std::nullopt;  // no scheme: relative, not kept
    ++colon;
  }
  if (colon == 0 || colon == value.size()) return std::nullopt;
  const std::string_view scheme = value.substr(0, colon);
  const std::string_view rest = value.substr(colon + 1);
  if (textutil::EqualFoldASCII(scheme, "http") || textutil::EqualFoldASCII(scheme, "https")) {
    if (!rest.starts_with("//")) return std::nullopt;
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':' || authority.find(' ') != std::string_view::npos) {
      return std::nullopt;
    }
    return value;
  }
  if (textutil::EqualFoldASCII(scheme, "mailto") || textutil::EqualFoldASCII(scheme, "cid")) {
    if (rest.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

void HTMLPolicy::Allow(std::vector<Element> elements) {
  for (auto& e : elements) {
    const GumboTag tag = gumbo_tagn_enum(e.name.data(), unsigned(e.name.size()));
    if (tag == GUMBO_TAG_UNKNOWN) util::Panicf("html policy names an element the parser does not know: {}", e.name);
    by_tag_[tag] = int(elements_.size());
    elements_.push_back(std::move(e));
  }
}

HTMLPolicy HTMLPolicy::StripTags() {
  HTMLPolicy p;
  p.by_tag_.assign(GUMBO_TAG_LAST + 1, -1);
  p.skip_content_.assign(GUMBO_TAG_LAST + 1, false);
  for (GumboTag t : {GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET, GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES,
                     GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT, GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_TITLE}) {
    p.skip_content_[t] = true;
  }
  return p;
}

HTMLPolicy HTMLPolicy::UserContent() {
  HTMLPolicy p = StripTags();
  p.drop_foreign_ = true;
  p.global_ = {{"dir", ValidDir}, {"lang", ValidLang}, {"title", nullptr}, {"id", nullptr, false, true}};
  const Attribute cite{"cite", nullptr, true};
  const Attribute align{"align", ValidAlign};
  const Attribute valign{"valign", ValidVAlign};
  const Attribute width{"width", ValidLength};
  const Attribute height{"height", ValidLength};
  const std::vector<Attribute> cell = {{"colspan", ValidCount}, {"rowspan", ValidCount}, {"abbr", nullptr},
                                       {"scope", ValidScope}, align, valign, width, height};
  std::vector<Element> elements = {
      {"a", {{"href", nullptr, true}, {"name", nullptr, false, true}}},
      {"img", {{"src", nullptr, true}, {"alt", nullptr}, width, height, align}},
      {"blockquote", {cite}},
      {"q", {cite}},
      {"del", {cite, {"datetime", ValidDateTime}}},
      {"ins", {cite, {"datetime", ValidDateTime}}},
      {"time", {{"datetime", ValidDateTime}}},
      {"details", {{"open", ValidOpen}}},
      {"ol", {{"start", ValidInteger}, {"type", ValidListType}, {"reversed", ValidReversed}}},
      {"li", {{"value", ValidInteger}}},
      {"table", {width, align}},
      {"col", {{"span", ValidCount}, align, valign, width}},
      {"colgroup", {{"span", ValidCount}, align, valign, width}},
      {"td", cell},
      {"th", cell},
      {"tr", {align, valign}},
      {"thead", {align, valign}},
      {"tbody", {align, valign}},
      {"tfoot", {align, valign}},
      {"p", {align}},
      {"div", {align}},
  };
  for (std::string_view name :
       {"abbr", "acronym", "address", "article", "aside", "b", "bdi", "bdo", "big", "br", "caption", "center", "cite",
        "code", "dd", "dfn", "dl", "dt", "em", "figcaption", "figure", "h1", "h2", "h3", "h4", "h5", "h6", "hgroup",
        "hr", "i", "kbd", "mark", "pre", "rp", "rt", "ruby", "s", "samp", "section", "small", "span", "strike",
        "strong", "sub", "summary", "sup", "tt", "u", "ul", "var", "wbr"}) {
    elements.push_back({name, {}});
  }
  p.Allow(std::move(elements));
  return p;
}

bool HTMLPolicy::AllowsElement(std::string_view name) const {
  const GumboTag tag = gumbo_tagn_enum(name.data(), unsigned(name.size()));
  return tag != GUMBO_TAG_UNKNOWN && by_tag_[tag] >= 0;
}

bool HTMLPolicy::AllowsAttribute(std::string_view element, std::string_view attribute) const {
  const GumboTag tag = gumbo_tagn_enum(element.data(), unsigned(element.size()));
  if (tag == GUMBO_TAG_UNKNOWN || by_tag_[tag] < 0) return false;
  if (tag == GUMBO_TAG_A && attribute == "rel") return true;
  auto named = [&](const Attribute& a) { return a.name == attribute; };
  const auto& own = elements_[by_tag_[tag]].attributes;
  return std::any_of(global_.begin(), global_.end(), named) || std::any_of(own.begin(), own.end(), named);
}

util::Result<std::string> HTMLPolicy::Sanitize(std::string_view html, const ParseLimits& limits) const {
  auto out = Run(html, limits, false);
  if (!out) return util::Fail(out.error());
  return std::move(**out);
}

util::Result<std::optional<std::string>> HTMLPolicy::SanitizeFragment(std::string_view html,
                                                                      const ParseLimits& limits) const {
  return Run(html, limits, true);
}

namespace {

bool BuiltFromSource(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT && (node->parse_flags & GUMBO_INSERTION_IMPLIED) == 0;
}

// A doctype, or the html element or its head or body from a tag in the
// source. The tree builder makes exactly one of each, whatever the spelling
// and wherever the tags stand, so this is the parser's own answer.
bool IsWholeDocument(const GumboOutput* parsed) {
  if (parsed->document->v.document.has_doctype) return true;
  const GumboNode* root = parsed->root;
  if (BuiltFromSource(root)) return true;
  const GumboVector& children = root->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT &&
        (child->v.element.tag == GUMBO_TAG_HEAD || child->v.element.tag == GUMBO_TAG_BODY) &&
        BuiltFromSource(child)) {
      return true;
    }
  }
  return false;
}

}  // namespace

util::Result<std::optional<std::string>> HTMLPolicy::Run(std::string_view html, const ParseLimits& limits,
                                                         bool fragments_only) const {
  auto refuse = [&](std::string_view why) {
    return util::Failf("html too complex to sanitise: {} bytes {}", html.size(), why);
  };
  if (html.size() > limits.max_bytes) return refuse(fmt::format("over the limit of {}", limits.max_bytes));
  const HTMLCost cost = MeasureHTML(html, limits.max_depth, limits.max_work, limits.max_memory);
  if (cost.max_depth > limits.max_depth) return refuse(fmt::format("nest deeper than {}", limits.max_depth));
  if (cost.work > limits.max_work) return refuse(fmt::format("need more than {} parser steps", limits.max_work));
  if (cost.EstimatedMemory() > limits.max_memory) {
    return refuse(fmt::format("need more than {} MB to parse", limits.max_memory >> 20));
  }
  // Text alone is laid out in time linear in its length.
  if (!elements_.empty() && cost.LayoutCost() > limits.max_layout) {
    return refuse(fmt::format("cost {} to lay out, more than {}", cost.LayoutCost(), limits.max_layout));
  }

  ParseArena arena(limits);
  const GumboOutput* parsed = ParseInArena(&arena, html);
  if (parsed == nullptr) {
    if (arena.over_time()) {
      // Tagged: how far the parse got depends on the machine's load, so the
      // same input may pass at another time.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(arena.time_budget()).count();
      return util::Fail(refuse(fmt::format("not parsed within {} ms", ms)).error().Tagged(util::Tag::Timeout));
    }
    return refuse(fmt::format("need more than {} MB to parse", arena.memory_limit() >> 20));
  }
  if (fragments_only && IsWholeDocument(parsed)) return std::optional<std::string>();

  std::string out;
  out.reserve(html.size());

  // Depth-first over the tree without recursion: nesting depth is the
  // sender's choice.
  struct Frame {
    const GumboVector* children;
    unsigned next;
    std::string_view close;  // end tag to write when done, or empty
  };
  std::vector<Frame> stack;
  stack.push_back({&parsed->document->v.document.children, 0, {}});

  auto find_attr = [](const std::vector<Attribute>& list, std::string_view name) -> const Attribute* {
    for (const auto& a : list) {
      if (a.name == name) return &a;
    }
    return nullptr;
  };

  while (!stack.empty()) {
    if (out.size() > limits.max_output) {
      return refuse(fmt::format("sanitise to more than {} MB", limits.max_output >> 20));
    }
    Frame& top = stack.back();
    if (top.next == top.children->length) {
      if (!top.close.empty()) {
        out.append("</").append(top.close).push_back('>');
      }
      stack.pop_back();
      continue;
    }
    const auto* node = static_cast<const GumboNode*>(top.children->data[top.next++]);
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        AppendEscaped(out, node->v.text.text);
        continue;
      case GUMBO_NODE_ELEMENT:
        break;
      default:  // comments; template contents are inert and never shown
        continue;
    }

    const GumboElement& el = node->v.element;
    if (el.tag_namespace != GUMBO_NAMESPACE_HTML && drop_foreign_) continue;
    if (el.tag == GUMBO_TAG_UNKNOWN) {
      if (textutil::EqualFoldASCII(UnknownTagName(el), "nostyle")) continue;
    } else if (skip_content_[el.tag]) {
      continue;
    }
    const int rule = el.tag_namespace == GUMBO_NAMESPACE_HTML && el.tag != GUMBO_TAG_UNKNOWN ? by_tag_[el.tag] : -1;
    if (rule < 0) {
      stack.push_back({&el.children, 0, {}});  // dropped, its content stays
      continue;
    }

    const Element& allowed = elements_[rule];
    const size_t tag_start = out.size();
    out.push_back('<');
    out.append(allowed.name);
    bool has_url = false;
    bool has_target = false;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      const std::string_view name = attr->name;
      const Attribute* a = find_attr(allowed.attributes, name);
      if (a == nullptr) a = find_attr(global_, name);
      if (a == nullptr) continue;
      std::string_view value = attr->value;
      std::string_view prefix;
      if (a->url) {
        auto url = SafeURL(value);
        if (!url) continue;
        value = *url;
        has_url = true;
        // "#name" links to the target as the page holds it; "#" alone names none.
        if (value.size() > 1 && value.front() == '#') {
          value.remove_prefix(1);
          prefix = kTargetPrefix;
        }
      } else if (a->target) {
        if (value.empty()) continue;
        prefix = kTargetPrefix;
        has_target = true;
      } else if (a->valid != nullptr && !a->valid(value)) {
        continue;
      }
      out.push_back(' ');
      out.append(a->name);
      out.append("=\"");
      if (a->url && !prefix.empty()) out.push_back('#');
      out.append(prefix);
      AppendEscaped(out, value);
      out.push_back('"');
    }
    if (el.tag == GUMBO_TAG_A && !has_url && !has_target) {
      // A link without a usable href is only its text.
      out.resize(tag_start);
      stack.push_back({&el.children, 0, {}});
      continue;
    }
    if (el.tag == GUMBO_TAG_IMG && !has_url) {
      out.resize(tag_start);
      continue;
    }
    if (el.tag == GUMBO_TAG_A && has_url) out.append(" rel=\"noopener noreferrer nofollow\"");
    out.push_back('>');
    if (!IsVoid(el.tag)) stack.push_back({&el.children, 0, allowed.name});
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace emails
