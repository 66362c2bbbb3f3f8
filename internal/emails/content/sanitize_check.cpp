/*
 * Parses HTML with gumbo's default options and walks the whole tree, collecting one readable entry
 * for each thing the policy's output may not hold: an element the policy does not allow, a
 * template or non-HTML element, a disallowed or on-prefixed attribute, a URL that SafeURL rejects,
 * an id, name or in-page link without kTargetPrefix, or a link with an href but without the exact
 * rel the policy adds. An empty result means nothing was found.
 */
#include "internal/emails/content/sanitize_check.h"

#include <gumbo.h>

namespace emails {

std::vector<std::string> PolicyViolations(const HTMLPolicy& policy, std::string_view html) {
  std::vector<std::string> bad;
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  // An explicit stack keeps deep nesting off the call stack; children are popped last first, so
  // entries are not in document order.
  std::vector<const GumboNode*> stack = {out->document};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      children = &n->v.document.children;
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& el = n->v.element;
      const std::string name = el.tag == GUMBO_TAG_UNKNOWN ? "unknown" : gumbo_normalized_tagname(el.tag);
      // The parser builds html, head and body even for a fragment, so they are never reported as
      // elements.
      const bool implied = el.tag == GUMBO_TAG_HTML || el.tag == GUMBO_TAG_HEAD || el.tag == GUMBO_TAG_BODY;
      if (n->type == GUMBO_NODE_TEMPLATE || el.tag_namespace != GUMBO_NAMESPACE_HTML ||
          (!implied && !policy.AllowsElement(name))) {
        bad.push_back("element " + name);
      }
      bool rel_ok = false, has_href = false;
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        const std::string attr = a->name;
        if (!policy.AllowsAttribute(name, attr)) bad.push_back(name + "[" + attr + "]");
        if (attr.starts_with("on")) bad.push_back("handler " + attr);
        if (attr == "href" || attr == "src" || attr == "cite") {
          if (!SafeURL(a->value)) bad.push_back(name + "[" + attr + "]=" + a->value);
          has_href |= attr == "href";
        }
        // Only this exact value counts, so a rel of "nofollow" alone is still reported.
        if (attr == "rel") rel_ok = std::string_view(a->value) == "noopener noreferrer nofollow";
        // A mail's names never reach the page's own.
        const std::string_view value = a->value;
        if ((attr == "id" || attr == "name") && !value.starts_with(kTargetPrefix)) {
          bad.push_back(name + "[" + attr + "]=" + a->value);
        }
        // A bare "#" names no target and passes, as Run keeps it unprefixed.
        if (attr == "href" && value.size() > 1 && value.front() == '#' && !value.substr(1).starts_with(kTargetPrefix)) {
          bad.push_back(name + "[href]=" + a->value);
        }
      }
      if (el.tag == GUMBO_TAG_A && has_href && !rel_ok) bad.push_back("a without rel");
      children = &el.children;
    }
    if (children != nullptr) {
      for (unsigned i = 0; i < children->length; ++i) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return bad;
}

}  // namespace emails
