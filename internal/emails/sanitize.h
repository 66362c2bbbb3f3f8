// HTML sanitiser policies over a real HTML5 parser (gumbo). A policy is an
// allow-list: an element or attribute not named in it never reaches the
// output. The input is parsed the way a browser parses it and the tree is
// written out again, so what the page later parses is exactly what was
// checked here.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace emails {

class HTMLPolicy {
 public:
  // An attribute that an element may keep, with the check its value must pass.
  struct Attribute {
    std::string_view name;
    bool (*valid)(std::string_view value);  // nullptr: any text
    bool url = false;                       // the value is a URL (see SafeURL)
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
  // image without a usable src is dropped. SVG and MathML are dropped with
  // their content.
  static HTMLPolicy UserContent();

  // Bounds on one parse (see Sanitize).
  struct ParseLimits {
    double max_work = 2e9;  // start tags times bytes
    std::chrono::nanoseconds base_time = std::chrono::milliseconds(500);
    std::chrono::nanoseconds time_per_byte = std::chrono::microseconds(2);
    size_t base_memory = size_t(64) << 20;
    size_t memory_per_byte = 96;
  };

  // The sanitised HTML (or text). Fails only for input whose parse would
  // need far more time or memory than HTML of its size ever does (deep
  // nesting makes the parser quadratic); such input is not sanitised at all.
  util::Result<std::string> Sanitize(std::string_view html) const { return Sanitize(html, ParseLimits{}); }
  util::Result<std::string> Sanitize(std::string_view html, const ParseLimits& limits) const;

  bool AllowsElement(std::string_view name) const;
  // Also true for the rel attribute that the policy itself adds to links.
  bool AllowsAttribute(std::string_view element, std::string_view attribute) const;

 private:
  HTMLPolicy() = default;
  void Allow(std::vector<Element> elements);

  std::vector<Element> elements_;
  std::vector<Attribute> global_;
  std::vector<int> by_tag_;           // index into elements_ per gumbo tag, -1 when not allowed
  std::vector<bool> skip_content_;    // per gumbo tag
  bool drop_foreign_ = false;         // SVG and MathML subtrees
};

// The URL that a URL attribute may keep, trimmed of surrounding blanks and
// control characters; none when the value is not an in-page "#" link or an
// absolute http, https, mailto or cid URL that parses (no control
// characters inside, valid percent escapes, a host for http and https).
std::optional<std::string_view> SafeURL(std::string_view value);

}  // namespace emails
