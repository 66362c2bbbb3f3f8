/*
 * Converts markdown text to HTML through cmark-gfm with the autolink and tasklist extensions. The
 * constructor registers the core extensions once per process and panics if either name cannot be
 * found. Convert holds a global mutex while it builds a fresh parser, attaches both extensions,
 * feeds the whole text, finishes the document and renders it with default options; each failure
 * step returns an error.
 */
#include "internal/emails/markdown.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "core/panic.h"

namespace emails {
namespace {

constexpr const char* kExtensions[] = {"autolink", "tasklist"};

// cmark-gfm 0.29 switches the extensions' special characters on and off in
// a process-wide table while it parses, so no two parses may overlap.
std::mutex parse_mu;

// Deleters so each cmark object is freed on every return path; the rendered HTML is released with
// std::free.
struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct CharFree {
  void operator()(char* s) const { std::free(s); }
};

}  // namespace

MarkdownConverter::MarkdownConverter() {
  static std::once_flag registered;
  std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
  for (const char* name : kExtensions) {
    // A missing extension is treated as a setup fault and stops the process here, so Convert can
    // assume both lookups succeed.
    if (cmark_find_syntax_extension(name) == nullptr) util::Panicf("cmark-gfm lacks the {} extension", name);
  }
}

util::Result<std::string> MarkdownConverter::Convert(std::string_view text) const {
  // One lock for all instances, held through parsing and rendering, so conversions never overlap.
  std::lock_guard lock(parse_mu);
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return util::Fail(util::Error("markdown: out of memory"));
  for (const char* name : kExtensions) {
    if (cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name)) == 0) {
      return util::Failf("markdown: cannot attach the {} extension", name);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) return util::Fail(util::Error("markdown: parse failed"));
  std::unique_ptr<char, CharFree> html(
      cmark_render_html(doc.get(), CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser.get())));
  if (!html) return util::Fail(util::Error("markdown: render failed"));
  return std::string(html.get());
}

}  // namespace emails
