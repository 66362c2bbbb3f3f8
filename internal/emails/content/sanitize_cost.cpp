#include "internal/emails/content/sanitize_cost.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "internal/emails/content/text_bounds.h"

namespace emails {
namespace {

constexpr uint64_t kFNVOffset = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Tag names are compared by a hash of their lower-case spelling.
constexpr uint64_t NameHash(std::string_view name) {
  uint64_t h = kFNVOffset;
  for (char c : name) h = (h ^ uint8_t(Lower(c))) * kFNVPrime;
  return h;
}

constexpr uint64_t operator""_tag(const char* s, size_t n) { return NameHash({s, n}); }

bool In(uint64_t tag, std::initializer_list<uint64_t> set) {
  for (uint64_t t : set) {
    if (t == tag) return true;
  }
  return false;
}

bool IsVoid(uint64_t t) {
  return In(t, {"area"_tag, "base"_tag, "br"_tag, "col"_tag, "embed"_tag, "hr"_tag, "img"_tag, "image"_tag,
                "input"_tag, "keygen"_tag, "link"_tag, "meta"_tag, "param"_tag, "source"_tag, "track"_tag,
                "wbr"_tag, "basefont"_tag, "bgsound"_tag, "frame"_tag, "menuitem"_tag});
}

// Start tags that close an open p first.
bool ClosesP(uint64_t t) {
  return In(t, {"p"_tag, "div"_tag, "table"_tag, "ul"_tag, "ol"_tag, "dl"_tag, "li"_tag, "dd"_tag, "dt"_tag,
                "h1"_tag, "h2"_tag, "h3"_tag, "h4"_tag, "h5"_tag, "h6"_tag, "blockquote"_tag, "pre"_tag,
                "listing"_tag, "center"_tag, "address"_tag, "article"_tag, "aside"_tag, "details"_tag,
                "dialog"_tag, "dir"_tag, "fieldset"_tag, "figcaption"_tag, "figure"_tag, "footer"_tag,
                "form"_tag, "header"_tag, "hgroup"_tag, "hr"_tag, "main"_tag, "menu"_tag, "nav"_tag,
                "section"_tag, "summary"_tag, "xmp"_tag, "plaintext"_tag});
}

// Elements whose scope a search for an open p, li or cell stops at.
bool ScopeBoundary(uint64_t t) {
  return In(t, {"html"_tag, "table"_tag, "td"_tag, "th"_tag, "caption"_tag, "marquee"_tag, "object"_tag,
                "applet"_tag, "template"_tag, "button"_tag, "svg"_tag, "math"_tag});
}

// Start tags that end SVG or MathML content.
bool BreaksOutOfForeign(uint64_t t) {
  return In(t, {"b"_tag, "big"_tag, "blockquote"_tag, "body"_tag, "br"_tag, "center"_tag, "code"_tag, "dd"_tag,
                "div"_tag, "dl"_tag, "dt"_tag, "em"_tag, "embed"_tag, "h1"_tag, "h2"_tag, "h3"_tag, "h4"_tag,
                "h5"_tag, "h6"_tag, "head"_tag, "hr"_tag, "i"_tag, "img"_tag, "li"_tag, "listing"_tag,
                "menu"_tag, "meta"_tag, "nobr"_tag, "ol"_tag, "p"_tag, "pre"_tag, "ruby"_tag, "s"_tag,
                "small"_tag, "span"_tag, "strong"_tag, "strike"_tag, "sub"_tag, "sup"_tag, "table"_tag,
                "tt"_tag, "u"_tag, "ul"_tag, "var"_tag});
}

// Elements kept in the list of active formatting elements: closed by
// another element's end, they are rebuilt before the next text.
bool IsFormatting(uint64_t t) {
  return In(t, {"a"_tag, "b"_tag, "big"_tag, "code"_tag, "em"_tag, "font"_tag, "i"_tag, "nobr"_tag, "s"_tag,
                "small"_tag, "strike"_tag, "strong"_tag, "tt"_tag, "u"_tag});
}

// Elements that end the formatting list's reach: formatting opened inside
// them is forgotten when they close.
bool IsMarker(uint64_t t) {
  return In(t, {"td"_tag, "th"_tag, "caption"_tag, "marquee"_tag, "object"_tag, "applet"_tag, "template"_tag});
}

// Start tags that go in without rebuilding the formatting first.
bool SkipsRebuild(uint64_t t) {
  return ClosesP(t) || In(t, {"table"_tag, "tbody"_tag, "thead"_tag, "tfoot"_tag, "tr"_tag, "td"_tag, "th"_tag,
                              "caption"_tag, "col"_tag, "colgroup"_tag});
}

enum class Raw { None, Text, RCData, Plaintext };

Raw RawKind(uint64_t t) {
  // Not noscript: the parser runs without scripting, so its content is markup.
  if (In(t, {"script"_tag, "style"_tag, "xmp"_tag, "iframe"_tag, "noembed"_tag, "noframes"_tag})) return Raw::Text;
  if (In(t, {"textarea"_tag, "title"_tag})) return Raw::RCData;
  if (t == "plaintext"_tag) return Raw::Plaintext;
  return Raw::None;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  Scanner(std::string_view in, size_t max_depth, uint64_t max_work, uint64_t max_memory)
      : in_(in), max_depth_(max_depth), max_work_(max_work), max_memory_(max_memory) {
    cost_.bytes = in.size();
  }

  HTMLCost Run() {
    while (i_ < in_.size() && !cost_.stopped) {
      const size_t lt = Text(i_, in_.size(), false);
      if (lt >= in_.size()) break;
      Markup(lt);
      if (max_memory_ != 0 && cost_.EstimatedMemory() > max_memory_) cost_.stopped = true;
    }
    while (!tables_.empty()) EndTable();
    return cost_;
  }

 private:
  // Counts text from..to up to the next "<" that may open markup; returns
  // where that "<" is (to when none). Character references are counted.
  size_t Text(size_t from, size_t to, bool rcdata_only) {
    size_t i = from;
    bool any = false;
    const bool pre = !pre_depth_.empty() || rcdata_only;
    while (i < to) {
      const char c = in_[i];
      if (c == '<' && !rcdata_only) break;
      if (c == '&' && i + 1 < to && (Letter(in_[i + 1]) || Digit(in_[i + 1]) || in_[i + 1] == '#')) ++cost_.char_refs;
      if (pre) {
        line_ = c == '\n' ? 0 : line_ + 1;
        if (line_ > kFreeLineBytes) ++cost_.long_line_bytes;
      }
      any = true;
      ++i;
    }
    if (any && !rcdata_only) Rebuild();
    if (any) {
      TextToken();
      bidi_.Feed(in_.substr(from, i - from));
      cost_.bidi_runs = bidi_.cost() + attribute_bidi_;
      cost_.text_bytes += i - from;
    }
    i_ = i;
    return i;
  }

  // Text next to text is one run: the parser joins it into one node.
  void TextToken() {
    if (text_open_) return;
    text_open_ = true;
    Token(1);
  }

  // One token that the tree builder handles at the current depth.
  void Token(size_t runs) {
    cost_.text_runs += runs;
    AddWork(stack_.size() + 1);
  }

  void AddWork(uint64_t w) {
    cost_.work += w;
    if (max_work_ != 0 && cost_.work > max_work_) cost_.stopped = true;
  }

  bool At(size_t i, std::string_view s) const {
    if (in_.size() - i < s.size()) return false;
    for (size_t k = 0; k < s.size(); ++k) {
      if (Lower(in_[i + k]) != Lower(s[k])) return false;
    }
    return true;
  }

  // in_[lt] == '<'.
  void Markup(size_t lt) {
    const bool after_text = text_open_;
    text_open_ = false;
    const size_t n = in_.size();
    const size_t j = lt + 1;
    if (j >= n) {
      text_open_ = after_text;
      TextToken();  // a lone "<" at the end is text
      i_ = n;
      return;
    }
    const char c = in_[j];
    if (Letter(c)) return Tag(j, false);
    if (c == '/') {
      if (j + 1 < n && Letter(in_[j + 1])) return Tag(j + 1, true);
      if (j + 1 < n && in_[j + 1] == '>') {
        i_ = j + 2;  // "</>" is dropped
        return;
      }
      if (j + 1 >= n) {
        text_open_ = after_text;
        TextToken();
        i_ = n;
        return;
      }
      return BogusComment(j + 1);
    }
    if (c == '?') return BogusComment(j);
    if (c == '!') {
      if (At(j + 1, "--")) return Comment(j + 3);
      if (At(j + 1, "doctype")) {
        ++cost_.doctypes;
        return SkipPast(j + 8, '>');
      }
      if (foreign_ > 0 && in_.substr(j + 1).starts_with("[CDATA[")) {
        const size_t end = in_.find("]]>", j + 8);
        TextToken();
        i_ = end == std::string_view::npos ? n : end + 3;
        return;
      }
      return BogusComment(j + 1);
    }
    // "<" then anything else is text.
    text_open_ = after_text;
    Rebuild();
    TextToken();
    i_ = j;
  }

  void SkipPast(size_t from, char c) {
    const size_t end = in_.find(c, from);
    i_ = end == std::string_view::npos ? in_.size() : end + 1;
  }

  void BogusComment(size_t from) {
    ++cost_.comments;
    SkipPast(from, '>');
  }

  // from is just past "<!--".
  void Comment(size_t from) {
    ++cost_.comments;
    if (At(from, ">")) {
      i_ = from + 1;
      return;
    }
    if (At(from, "->")) {
      i_ = from + 2;
      return;
    }
    for (size_t k = from; (k = in_.find("--", k)) != std::string_view::npos; ++k) {
      if (At(k + 2, ">")) {
        i_ = k + 3;
        return;
      }
      if (At(k + 2, "!>")) {
        i_ = k + 4;
        return;
      }
    }
    i_ = in_.size();
  }

  // from is at the tag name's first letter.
  void Tag(size_t from, bool end) {
    const size_t n = in_.size();
    size_t k = from;
    while (k < n && !Blank(in_[k]) && in_[k] != '/' && in_[k] != '>') ++k;
    const uint64_t name = NameHash(in_.substr(from, k - from));
    const size_t attrs_from = k;
    bool self_closing = false;
    size_t attrs = 0;
    Spans spans;
    while (k < n) {
      while (k < n && (Blank(in_[k]) || in_[k] == '/')) {
        self_closing = in_[k] == '/';
        ++k;
      }
      if (k >= n) break;
      if (in_[k] == '>') {
        ++k;
        break;
      }
      self_closing = false;
      // An attribute name; a leading "=" belongs to it.
      const size_t attr_from = k;
      ++k;
      while (k < n && !Blank(in_[k]) && in_[k] != '/' && in_[k] != '>' && in_[k] != '=') ++k;
      const std::string_view attr_name = in_.substr(attr_from, k - attr_from);
      uint32_t* span = SpanOf(attr_name, spans);
      const TextAttr shown = ShownText(attr_name);
      ++cost_.attributes;
      // Each name is compared with every one before it on the tag, with
      // string compares that cost a few stack steps each.
      AddWork(4 * attrs++);
      while (k < n && Blank(in_[k])) ++k;
      if (k >= n || in_[k] != '=') continue;
      ++k;
      while (k < n && Blank(in_[k])) ++k;
      if (k >= n) break;
      if (in_[k] == '"' || in_[k] == '\'') {
        const size_t close = in_.find(in_[k], k + 1);
        const size_t stop = close == std::string_view::npos ? n : close;
        CountRefs(k + 1, stop);
        if (span != nullptr) *span = SpanValue(in_.substr(k + 1, stop - k - 1));
        if (shown != TextAttr::None) AttributeText(in_.substr(k + 1, stop - k - 1), shown);
        k = close == std::string_view::npos ? n : close + 1;
      } else {
        const size_t start = k;
        while (k < n && !Blank(in_[k]) && in_[k] != '>') ++k;
        CountRefs(start, k);
        if (span != nullptr) *span = SpanValue(in_.substr(start, k - start));
        if (shown != TextAttr::None) AttributeText(in_.substr(start, k - start), shown);
      }
    }
    i_ = k;
    // A br ends a line of preformatted text as a line feed does ("</br>"
    // makes one too).
    if (name == "br"_tag) line_ = 0;
    if (end) {
      ++cost_.end_tags;
      // The tree builder answers "</br>", and "</p>" with no p open, with a
      // new element.
      if (name == "br"_tag || (name == "p"_tag && !open_.contains(name))) ++cost_.elements_from_end_tags;
      Token(0);
      Close(name);
      return;
    }
    ++cost_.start_tags;
    Token(0);
    // Formatting elements are told apart by name and attributes.
    uint64_t identity = name;
    for (char c : in_.substr(attrs_from, k - attrs_from)) identity = (identity ^ uint8_t(c)) * kFNVPrime;
    Open(name, self_closing, identity | 1);
    if (foreign_ == 0) LaidOut(name, spans);
  }

  // Attributes whose text the engine lays out: alt in place of an image
  // (and in the page's "Show image" control), title as a tooltip, value
  // and placeholder in a control's one unbreakable line.
  enum class TextAttr { None, Wrapped, OneLine };
  static TextAttr ShownText(std::string_view name) {
    if (name.size() < 3 || name.size() > 11) return TextAttr::None;
    const uint64_t h = NameHash(name);
    if (h == "alt"_tag || h == "title"_tag) return TextAttr::Wrapped;
    if (h == "value"_tag || h == "placeholder"_tag) return TextAttr::OneLine;
    return TextAttr::None;
  }

  void AttributeText(std::string_view value, TextAttr kind) {
    cost_.text_bytes += value.size();
    BidiRuns runs(kind == TextAttr::OneLine);
    runs.Feed(value);
    attribute_bidi_ += runs.cost();
    cost_.bidi_runs = bidi_.cost() + attribute_bidi_;
    if (kind == TextAttr::OneLine && value.size() > kFreeLineBytes) cost_.long_line_bytes += value.size() - kFreeLineBytes;
  }

  // The spans a tag gives, as the page clamps them; 0 where it gives none.
  struct Spans {
    uint32_t rows = 0, cols = 0, span = 0;
  };

  // Where an attribute's span goes (the first of each name counts, as for
  // the parser), or nullptr for other attributes.
  static uint32_t* SpanOf(std::string_view name, Spans& spans) {
    uint32_t* at = nullptr;
    if (name.size() == 7 && NameHash(name) == "rowspan"_tag) at = &spans.rows;
    if (name.size() == 7 && NameHash(name) == "colspan"_tag) at = &spans.cols;
    if (name.size() == 4 && NameHash(name) == "span"_tag) at = &spans.span;
    return at != nullptr && *at == 0 ? at : nullptr;
  }

  // A span as browsers read it (blanks, an optional "+", then digits; 1
  // when there are none or they make 0), clamped to kMaxSpan.
  static uint32_t SpanValue(std::string_view v) {
    size_t k = 0;
    while (k < v.size() && Blank(v[k])) ++k;
    if (k < v.size() && v[k] == '+') ++k;
    uint32_t n = 0;
    for (; k < v.size() && Digit(v[k]) && n <= kMaxSpan; ++k) n = n * 10 + uint32_t(v[k] - '0');
    return std::clamp<uint32_t>(n, 1, kMaxSpan);
  }

  // Tables, form controls and animation, for the layout estimate. Cells
  // outside a table are dropped by the tree builder; one before any row
  // opens a row of its own.
  void LaidOut(uint64_t name, const Spans& spans) {
    if (name == "table"_tag) {
      tables_.push_back({});
      table_depth_.push_back(stack_.size());
      return;
    }
    if (In(name, {"input"_tag, "button"_tag, "select"_tag, "textarea"_tag})) ++cost_.form_controls;
    if (name == "marquee"_tag) ++cost_.animated;
    if (name == "ruby"_tag) ++cost_.ruby;
    if (tables_.empty()) return;
    Table& t = tables_.back();
    if (name == "tr"_tag) {
      ++t.rows;
      t.row_cols = 0;
    } else if (name == "td"_tag || name == "th"_tag) {
      ++cost_.table_cells;
      if (t.rows == 0) t.rows = 1;
      t.row_cols += std::max<uint32_t>(spans.cols, 1);
      t.cols = std::max(t.cols, t.row_cols);
      t.span_rows = std::max(t.span_rows, t.rows - 1 + std::max<uint32_t>(spans.rows, 1));
    } else if (name == "col"_tag || name == "colgroup"_tag) {
      t.col_spans += std::max<uint32_t>(spans.span, 1);
      t.cols = std::max(t.cols, t.col_spans);
    }
  }

  void EndTable() {
    const Table& t = tables_.back();
    cost_.table_slots += std::max(t.rows, t.span_rows) * t.cols;
    tables_.pop_back();
    table_depth_.pop_back();
  }

  void CountRefs(size_t from, size_t to) {
    for (size_t k = from; k + 1 < to; ++k) {
      if (in_[k] == '&' && (Letter(in_[k + 1]) || Digit(in_[k + 1]) || in_[k + 1] == '#')) ++cost_.char_refs;
    }
  }

  void Open(uint64_t name, bool self_closing, uint64_t identity) {
    if (In(name, {"html"_tag, "head"_tag, "body"_tag})) return;  // merged into the one element of each
    if (foreign_ > 0) {
      if (BreaksOutOfForeign(name)) {
        PopTo(foreign_ - 1);
      } else if (self_closing) {
        return;
      }
    }
    if (foreign_ == 0) {
      if (ClosesP(name)) CloseWithin("p"_tag, {}, ScopeBoundary);
      if (name == "li"_tag) CloseWithin("li"_tag, {"ul"_tag, "ol"_tag}, ScopeBoundary);
      if (name == "dd"_tag || name == "dt"_tag) {
        CloseWithin("dd"_tag, {"dt"_tag, "dl"_tag}, ScopeBoundary);
        CloseWithin("dt"_tag, {"dd"_tag, "dl"_tag}, ScopeBoundary);
      }
      if (name == "td"_tag || name == "th"_tag) CloseCell();
      if (name == "tr"_tag) CloseWithin("tr"_tag, {"table"_tag, "tbody"_tag, "thead"_tag, "tfoot"_tag}, nullptr);
      if (In(name, {"tbody"_tag, "thead"_tag, "tfoot"_tag})) {
        CloseWithin(name, {"table"_tag}, nullptr);
      }
      if (name == "option"_tag && !stack_.empty() && stack_.back() == "option"_tag) PopTo(stack_.size() - 1);
      if (!SkipsRebuild(name)) Rebuild();
      if (IsVoid(name)) return;
      if (IsFormatting(name)) {
        NoahsArk(identity);
        afe_.push_back({name, identity, true});
        Push(name, identity);
        return;
      }
      if (IsMarker(name)) afe_.push_back({name, 0, true});
    }
    Push(name);
    if (foreign_ == 0 && (name == "svg"_tag || name == "math"_tag)) {
      foreign_ = stack_.size();
      return;
    }
    if (foreign_ == 0) SkipRaw(name);
  }

  // The text of a raw-text or RCDATA element, up to its end tag.
  void SkipRaw(uint64_t name) {
    const Raw kind = RawKind(name);
    if (kind == Raw::None) return;
    const size_t n = in_.size();
    line_ = 0;
    if (kind == Raw::Plaintext) {
      Text(i_, n, true);
      return;
    }
    size_t k = i_;
    for (; (k = in_.find("</", k)) != std::string_view::npos; ++k) {
      size_t e = k + 2;
      while (e < n && Letter(in_[e])) ++e;
      if (e > k + 2 && NameHash(in_.substr(k + 2, e - k - 2)) == name &&
          (e >= n || Blank(in_[e]) || in_[e] == '/' || in_[e] == '>')) {
        break;
      }
    }
    const size_t stop = k == std::string_view::npos ? n : k;
    if (kind == Raw::RCData) {
      Text(i_, stop, true);
    } else if (stop > i_) {
      TextToken();
    }
    i_ = stop;
  }

  void Close(uint64_t name) {
    auto it = open_.find(name);
    if (it == open_.end()) return;  // nothing open by that name: ignored
    size_t k = stack_.size();
    while (k > 0 && stack_[k - 1] != name) --k;
    const uint64_t identity = identity_[k - 1];
    PopTo(k - 1);
    // Closed by its own end tag: it leaves the formatting list too.
    if (identity != 0) {
      for (size_t e = afe_.size(); e > 0 && afe_[e - 1].identity != 0; --e) {
        if (afe_[e - 1].identity == identity) {
          afe_.erase(afe_.begin() + std::ptrdiff_t(e - 1));
          break;
        }
      }
    }
  }

  // At most three identical formatting elements since the last marker: the
  // earliest goes.
  void NoahsArk(uint64_t identity) {
    size_t same = 0, earliest = 0, e = afe_.size();
    for (; e > 0 && afe_[e - 1].identity != 0; --e) {
      if (afe_[e - 1].identity == identity) {
        ++same;
        earliest = e - 1;
      }
    }
    AddWork(afe_.size() - e);
    if (same >= 3) afe_.erase(afe_.begin() + std::ptrdiff_t(earliest));
  }

  // Reopens the formatting elements that other elements closed, as the
  // tree builder does before text and most start tags: each is a new
  // element.
  void Rebuild() {
    if (foreign_ > 0) return;
    size_t e = afe_.size();
    while (e > 0 && afe_[e - 1].identity != 0 && !afe_[e - 1].open) --e;
    AddWork(afe_.size() - e);
    for (; e < afe_.size(); ++e) {
      afe_[e].open = true;
      ++cost_.rebuilt_elements;
      Push(afe_[e].name, afe_[e].identity);
    }
  }

  // Pops to (and including) the nearest open element named name, searching
  // down until an element of stop or one that boundary accepts.
  void CloseWithin(uint64_t name, std::initializer_list<uint64_t> stop, bool (*boundary)(uint64_t)) {
    if (!open_.contains(name)) return;
    for (size_t k = stack_.size(); k > 0; --k) {
      const uint64_t t = stack_[k - 1];
      if (t == name) {
        PopTo(k - 1);
        return;
      }
      if (In(t, stop) || (boundary != nullptr && boundary(t))) return;
    }
  }

  void CloseCell() {
    for (size_t k = stack_.size(); k > 0; --k) {
      const uint64_t t = stack_[k - 1];
      if (t == "td"_tag || t == "th"_tag) {
        PopTo(k - 1);
        return;
      }
      if (t == "tr"_tag || t == "table"_tag) return;
    }
  }

  void Push(uint64_t name, uint64_t identity = 0) {
    stack_.push_back(name);
    identity_.push_back(identity);
    if (foreign_ == 0 && (name == "pre"_tag || name == "listing"_tag)) {
      if (pre_depth_.empty()) line_ = 0;
      pre_depth_.push_back(stack_.size());
    }
    ++open_[name];
    if (stack_.size() > cost_.max_depth) cost_.max_depth = stack_.size();
    if (max_depth_ != 0 && stack_.size() > max_depth_) cost_.stopped = true;
  }

  // Leaves the first size elements open.
  void PopTo(size_t size) {
    while (stack_.size() > size) {
      const uint64_t name = stack_.back();
      auto it = open_.find(name);
      if (--it->second == 0) open_.erase(it);
      if (const uint64_t identity = identity_.back(); identity != 0) {
        // Still in the formatting list, no longer open.
        size_t e = afe_.size();
        for (; e > 0 && afe_[e - 1].identity != 0; --e) {
          if (afe_[e - 1].identity == identity && afe_[e - 1].open) {
            afe_[e - 1].open = false;
            break;
          }
        }
        AddWork(afe_.size() - e);
      } else if (IsMarker(name)) {
        while (!afe_.empty() && afe_.back().identity != 0) afe_.pop_back();
        if (!afe_.empty()) afe_.pop_back();
      }
      stack_.pop_back();
      identity_.pop_back();
    }
    if (foreign_ > stack_.size()) foreign_ = 0;
    while (!table_depth_.empty() && table_depth_.back() > stack_.size()) EndTable();
    while (!pre_depth_.empty() && pre_depth_.back() > stack_.size()) pre_depth_.pop_back();
  }

  std::string_view in_;
  size_t max_depth_;
  uint64_t max_work_;
  uint64_t max_memory_;
  HTMLCost cost_;
  size_t i_ = 0;
  std::vector<uint64_t> stack_;
  std::vector<uint64_t> identity_;  // per open element: its formatting identity, 0 for others
  struct Formatting {
    uint64_t name;
    uint64_t identity;  // 0: a marker
    bool open;
  };
  std::vector<Formatting> afe_;  // the list of active formatting elements
  std::unordered_map<uint64_t, uint32_t> open_;  // open elements by name
  size_t foreign_ = 0;                            // stack size at the SVG or MathML root, 0 outside
  bool text_open_ = false;                        // the last token was text
  struct Table {
    uint64_t rows = 0, cols = 0;
    uint64_t row_cols = 0;   // columns of the current row
    uint64_t span_rows = 0;  // rows that the cells' rowspans reach
    uint64_t col_spans = 0;  // columns that col and colgroup give
  };
  std::vector<Table> tables_;          // open tables, innermost last
  std::vector<size_t> table_depth_;    // each one's place in stack_ (its size after the push)
  BidiRuns bidi_;
  uint64_t attribute_bidi_ = 0;  // the direction changes of attribute text, each value apart
  std::vector<size_t> pre_depth_;  // open pre and listing elements: each one's place in stack_
  size_t line_ = 0;              // bytes since the last line feed in preformatted text
};

}  // namespace

uint64_t HTMLCost::EstimatedMemory() const {
  // Bytes per item, measured on gumbo 0.10 through the parse arena, rounded
  // up: text buffers grow by doubling (and the arena never reuses the old
  // ones), every element, attribute and comment is a node with vectors.
  return uint64_t(bytes) * 4 + uint64_t(start_tags + elements_from_end_tags + rebuilt_elements) * 224 + uint64_t(end_tags) * 48 +
         uint64_t(attributes + comments + text_runs) * 192 + uint64_t(doctypes) * 16 + uint64_t(char_refs) * 4;
}

uint64_t HTMLCost::LayoutCost() const {
  return uint64_t(Elements()) + uint64_t(table_cells) / kCellsPerUnit + table_slots / kSlotsPerUnit +
         uint64_t(form_controls) * kControlWeight + uint64_t(animated) * kAnimatedWeight + bidi_runs * kBidiRunWeight +
         text_bytes / kTextBytesPerUnit + uint64_t(ruby) * kRubyWeight + long_line_bytes / kLongLineBytesPerUnit;
}

uint64_t LongLineBytes(std::string_view text) {
  uint64_t over = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (end - at > kFreeLineBytes) over += end - at - kFreeLineBytes;
    at = end + 1;
  }
  return over;
}

HTMLCost MeasureHTML(std::string_view html, size_t max_depth, uint64_t max_work, uint64_t max_memory) {
  return Scanner(html, max_depth, max_work, max_memory).Run();
}

}  // namespace emails
