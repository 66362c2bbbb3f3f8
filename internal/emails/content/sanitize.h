// HTML sanitiser policies over a real HTML5 parser (gumbo). A policy is an
// allow-list: an element or attribute not named in it never reaches the
// output. The input is parsed the way a browser parses it and the tree is
// written out again, so what the page later parses is exactly what was
// checked here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "internal/emails/content/sanitize_cost.h"

namespace emails {

// The page shows a sanitised body inside its own document: a mail's ids and
// anchor names carry this prefix there, so that they never name (or clobber)
// anything of the page, and its "#name" links are rewritten to match.
inline constexpr std::string_view kTargetPrefix = "user-content-";

class HTMLPolicy {
 public:
  // An attribute that an element may keep, with the check its value must pass.
  struct Attribute {
    std::string_view name;
    bool (*valid)(std::string_view value);  // nullptr: any text
    bool url = false;                       // the value is a URL (see SafeURL)
    bool target = false;                    // names an in-page target: kept under kTargetPrefix
  };
  struct Element {
    std::string_view name;
    std::vector<Attribute> attributes;
  };

  // No element and no attribute: only the text remains, HTML-escaped. The
  // content of frame, frameset, iframe, noembed, noframes, noscript,
  // nostyle, object, script, style and title goes with them.
  static HTMLPolicy StripTags();

  // The usual safe formatting elements, tables, lists, links and images of
  // user-written HTML. URL attributes keep only what SafeURL accepts; every
  // link that keeps its href gets rel="noopener noreferrer nofollow"; an
  // image without a usable src is dropped. Ids and anchor names are kept
  // under kTargetPrefix, and in-page links ("#name") are rewritten to it.
  // SVG and MathML are dropped with their content.
  static HTMLPolicy UserContent();

  // Bounds on one parse, far above what ordinary mail needs: a newsletter
  // of several megabytes stays well inside them. The first four are checked
  // on the bytes before parsing (see MeasureHTML); the last three bound the
  // parse itself for input on which that estimate falls short.
  struct ParseLimits {
    size_t max_bytes = size_t(4) << 20;
    size_t max_depth = 1024;               // estimated open elements
    uint64_t max_work = 64'000'000;            // parser stack and list walks
    uint64_t max_memory = uint64_t(44) << 20;  // estimated tree and buffers
    size_t max_parse_memory = size_t(48) << 20;
    std::chrono::nanoseconds max_time = std::chrono::seconds(1);
    size_t max_output = size_t(12) << 20;
    // What laying the result out costs the page (HTMLCost::LayoutCost);
    // checked only by policies that keep elements.
    uint64_t max_layout = kMaxLayoutCost;
  };

  // The sanitised HTML (or text). Fails for input past a limit, which is
  // then not sanitised at all; the error says which limit, and is tagged
  // Timeout when it is max_time (the only verdict that depends on the clock).
  util::Result<std::string> Sanitize(std::string_view html) const { return Sanitize(html, ParseLimits{}); }
  util::Result<std::string> Sanitize(std::string_view html, const ParseLimits& limits) const;

  // Like Sanitize, but none (and nothing written) when the parse finds a
  // whole document: a doctype, or an html, head or body element built from
  // a tag in the source, in any spelling. Comments, raw text and tags that
  // the parser ignores do not count.
  util::Result<std::optional<std::string>> SanitizeFragment(std::string_view html) const {
    return SanitizeFragment(html, ParseLimits{});
  }
  util::Result<std::optional<std::string>> SanitizeFragment(std::string_view html, const ParseLimits& limits) const;

  bool AllowsElement(std::string_view name) const;
  // Also true for the rel attribute that the policy itself adds to links.
  bool AllowsAttribute(std::string_view element, std::string_view attribute) const;

 private:
  HTMLPolicy() = default;
  void Allow(std::vector<Element> elements);
  util::Result<std::optional<std::string>> Run(std::string_view html, const ParseLimits& limits,
                                               bool fragments_only) const;

  std::vector<Element> elements_;
  std::vector<Attribute> global_;
  std::vector<int> by_tag_;           // index into elements_ per gumbo tag, -1 when not allowed
  std::vector<bool> skip_content_;    // per gumbo tag
  bool drop_foreign_ = false;         // SVG and MathML subtrees
};

// Appends s with &, <, >, " and ' written as character references.
void AppendEscaped(std::string& out, std::string_view s);

// The URL that a URL attribute may keep, trimmed of surrounding blanks and
// control characters; none when the value is not an in-page "#" link or an
// absolute http, https, mailto or cid URL that parses (no control
// characters inside, valid percent escapes, a host for http and https).
std::optional<std::string_view> SafeURL(std::string_view value);

}  // namespace emails
