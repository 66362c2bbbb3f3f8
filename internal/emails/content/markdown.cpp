#include "internal/emails/content/markdown.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "core/panic.h"
#include "internal/emails/content/sanitize_cost.h"
#include "internal/emails/content/text_bounds.h"

namespace emails {
namespace {

constexpr const char* kExtensions[] = {"autolink", "tasklist"};

// cmark-gfm 0.29 switches the extensions' special characters (autolink's
// ":" and "w") on and off in a process-wide table around its inline pass,
// which cmark_parser_finish runs: no two inline passes may overlap, or one
// ends while another still reads the table. Block parsing, rendering and
// the rest use only the parser's own state and the extension registry,
// which is written once before the first converter exists.
std::mutex inline_mu;

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct CharFree {
  void operator()(char* s) const { std::free(s); }
};

// Nodes below the document, far above what written text uses (a long
// thread's quotes nest some tens deep) and well inside the HTML policy's
// depth limit: deeper markers stay text.
constexpr int kMaxNesting = 256;

bool HoldsBlocks(cmark_node_type type) {
  return type == CMARK_NODE_DOCUMENT || type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_ITEM;
}

bool IsBlock(cmark_node* node) {
  return (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
}

cmark_node* TextNode(std::string_view text) {
  cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(node, std::string(text).c_str());
  return node;
}

// The source of a block as written, from its start to its end position
// (1-based lines and byte columns, the end column inclusive).
std::vector<std::string_view> SourceLines(const std::vector<std::string_view>& lines, cmark_node* node) {
  std::vector<std::string_view> out;
  const int first = cmark_node_get_start_line(node);
  int last = cmark_node_get_end_line(node);
  if (first < 1 || size_t(first) > lines.size()) return out;
  if (last < first || size_t(last) > lines.size()) last = int(lines.size());
  for (int n = first; n <= last; ++n) {
    std::string_view line = lines[size_t(n - 1)];
    if (n == last && cmark_node_get_end_line(node) == last) {
      line = line.substr(0, size_t(std::max(cmark_node_get_end_column(node), 0)));
    }
    if (n == first) line.remove_prefix(std::min(line.size(), size_t(std::max(cmark_node_get_start_column(node) - 1, 0))));
    out.push_back(line);
  }
  return out;
}

// The text of an inline node and everything in it, without its markup.
std::string InlineText(cmark_node* node) {
  std::string out;
  cmark_iter* iter = cmark_iter_new(node);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* at = cmark_iter_get_node(iter);
    if (ev != CMARK_EVENT_ENTER) continue;
    if (const char* literal = cmark_node_get_literal(at)) out += literal;
    if (cmark_node_get_type(at) == CMARK_NODE_SOFTBREAK || cmark_node_get_type(at) == CMARK_NODE_LINEBREAK) out += '\n';
  }
  cmark_iter_free(iter);
  return out;
}

// Replaces what nests deeper than kMaxNesting: a block by a paragraph of
// its source lines (a list at the bound goes whole, since a list holds only
// items), an inline node by its text. Walked without recursion.
void BoundNesting(cmark_node* doc, std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  cmark_node* node = cmark_node_first_child(doc);
  int depth = 1;
  while (node != nullptr) {
    if (depth > kMaxNesting) {
      cmark_node* cut = node;
      if (IsBlock(cut)) {
        while (!HoldsBlocks(cmark_node_get_type(cmark_node_parent(cut)))) {
          cut = cmark_node_parent(cut);
          --depth;
        }
        cmark_node* para = cmark_node_new(CMARK_NODE_PARAGRAPH);
        bool first = true;
        for (std::string_view line : SourceLines(lines, cut)) {
          if (!first) cmark_node_append_child(para, cmark_node_new(CMARK_NODE_SOFTBREAK));
          cmark_node_append_child(para, TextNode(line));
          first = false;
        }
        cmark_node_replace(cut, para);
        cmark_node_free(cut);
        node = para;
      } else {
        cmark_node* flat = TextNode(InlineText(cut));
        cmark_node_replace(cut, flat);
        cmark_node_free(cut);
        node = flat;
      }
      // The replacement holds only text: go on after it.
      while (node != nullptr && cmark_node_next(node) == nullptr) {
        node = cmark_node_parent(node);
        --depth;
        if (node == doc) node = nullptr;
      }
      if (node != nullptr) node = cmark_node_next(node);
      continue;
    }
    if (cmark_node* child = cmark_node_first_child(node)) {
      node = child;
      ++depth;
      continue;
    }
    while (node != nullptr && cmark_node_next(node) == nullptr) {
      node = cmark_node_parent(node);
      --depth;
      if (node == doc) node = nullptr;
    }
    if (node != nullptr) node = cmark_node_next(node);
  }
}

// What the page's engine will do with the HTML the tree renders to, counted
// on the tree: its elements, its task-list check boxes and the direction
// changes of its text.
HTMLCost TreeCost(cmark_node* doc) {
  HTMLCost cost;
  BidiRuns bidi;
  cmark_iter* iter = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_DOCUMENT:
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_HTML_BLOCK:  // raw HTML is written as a comment
      case CMARK_NODE_HTML_INLINE:
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE_BLOCK:
        ++cost.text_runs;
        if (cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) cost.start_tags += 2;  // pre and code
        if (const char* literal = cmark_node_get_literal(node)) {
          bidi.Feed(literal);
          cost.text_bytes += std::string_view(literal).size();
          if (cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) cost.long_line_bytes += LongLineBytes(literal);
        }
        break;
      case CMARK_NODE_PARAGRAPH:
        // Counted in a tight list's items too, where no p is written: a
        // list item with its marker costs the engines about two paragraphs
        // (7,270 items took 2.6 times a 200 KB newsletter in Chromium).
        ++cost.start_tags;
        break;
      case CMARK_NODE_ITEM:
        ++cost.start_tags;
        if (cmark_node_get_type_string(node) == std::string_view("tasklist")) ++cost.form_controls;
        break;
      default:
        ++cost.start_tags;
        if (const char* literal = cmark_node_get_literal(node)) {
          bidi.Feed(literal);
          cost.text_bytes += std::string_view(literal).size();
        }
    }
  }
  cmark_iter_free(iter);
  cost.bidi_runs = bidi.cost();
  return cost;
}

}  // namespace

const util::Error ErrMarkdownTooComplex = util::Error::Sentinel("markdown too complex to display");

MarkdownConverter::MarkdownConverter() {
  static std::once_flag registered;
  std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
  for (const char* name : kExtensions) {
    if (cmark_find_syntax_extension(name) == nullptr) util::Panicf("cmark-gfm lacks the {} extension", name);
  }
}

util::Result<std::string> MarkdownConverter::Convert(std::string_view text) const {
  if (text.size() > kMaxMarkdownBytes) {
    return util::Fail(util::Error::Wrapf(ErrMarkdownTooComplex, "{} bytes over the limit of {}", text.size(), kMaxMarkdownBytes));
  }
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return util::Fail(util::Error("markdown: out of memory"));
  for (const char* name : kExtensions) {
    if (cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name)) == 0) {
      return util::Failf("markdown: cannot attach the {} extension", name);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeFree> doc;
  {
    std::lock_guard lock(inline_mu);
    doc.reset(cmark_parser_finish(parser.get()));
  }
  if (!doc) return util::Fail(util::Error("markdown: parse failed"));
  BoundNesting(doc.get(), text);
  // Refused before rendering: the HTML of a costly tree is itself large
  // (a line of 256 quote markers renders 256 nested blockquotes).
  if (const HTMLCost cost = TreeCost(doc.get()); cost.LayoutCost() > kMaxLayoutCost) {
    return util::Fail(util::Error::Wrapf(ErrMarkdownTooComplex, "a layout cost of {} over the limit of {}",
                                         cost.LayoutCost(), kMaxLayoutCost));
  }
  std::unique_ptr<char, CharFree> html(
      cmark_render_html(doc.get(), CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser.get())));
  if (!html) return util::Fail(util::Error("markdown: render failed"));
  return std::string(html.get());
}

}  // namespace emails
