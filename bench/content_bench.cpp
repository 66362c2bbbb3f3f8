// Message content preparation: sanitising a newsletter-sized HTML fragment,
// the excerpt, Markdown of a long plain-text mail, and the transfer
// decoders. BM_Prepare/<sample> is the display path of an HTML part
// (estimate, parse, document test, sanitise) on ordinary mail up to the
// size limit and on the costliest input of each hostile kind, the largest
// still parsed and one refused; BM_GumboParse/<sample> beside it is gumbo
// alone on the same bytes (the hostile ones once: they take seconds and
// gigabytes). Each figure stands beside its aim (in the label) or beside a
// reference run in the same process: gumbo's bare parse for the sanitiser,
// cmark without extensions for Markdown, GMime's decoders for base64 and
// quoted-printable.
#include <benchmark/benchmark.h>
#include <cmark-gfm.h>
#include <gmime/gmime.h>
#include <gumbo.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "internal/emails/content/decode.h"
#include "internal/emails/content/excerpt.h"
#include "internal/emails/content/markdown.h"
#include "internal/emails/content/sanitize.h"
#include "internal/emails/content/sanitize_samples_test.h"

namespace {

using emails::samples::Fill;
using emails::samples::Newsletter;
using emails::samples::Repeat;

struct Sample {
  const char* name;
  std::string (*make)();
  bool slow_bare_parse = false;  // run gumbo alone once
  bool deep = false;             // nested too deep for gumbo's own tree destructor
};

std::string Distinct(size_t n, std::string_view tail) {
  std::string s = "<p>";
  for (size_t i = 0; i < n; ++i) s += "<b id=" + std::to_string(i) + ">";
  return s + "</p>" + std::string(tail);
}

const Sample kSamples[] = {
    {"newsletter_100K", [] { return Newsletter(100 * 1024); }},
    {"newsletter_2M", [] { return Newsletter(2 << 20); }},
    {"paragraphs_2M", [] { return emails::samples::Paragraphs(2 << 20); }},
    {"text_run_4M", [] { return std::string((4 << 20) - 64, 'x'); }},
    {"char_refs_3M", [] { return Fill("&amp;&#60;&lt", 3 << 20); }},
    // The largest of each hostile kind still parsed.
    {"bogus_comments_600K", [] { return Fill("<!>", 600 << 10); }},
    {"comments_1300K", [] { return Fill("<!---->", 1300 << 10); }},
    {"end_tags_2500K", [] { return Fill("</a>", 2500 << 10); }},
    {"line_breaks_700K", [] { return Fill("<br>", 700 << 10); }},
    {"attributes_one_tag_5600", [] { return emails::samples::ManyAttributes(5600); }},
    {"attributes_100_per_tag_750K", [] { return Fill(emails::samples::ManyAttributes(100), 750 << 10); }},
    {"depth_1000_then_160K", [] { return Repeat("<div>", 1000) + Fill("<i>x</i>", 160 << 10); }},
    {"rebuilt_formatting_20_by_40K", [] { return Distinct(20, Fill("<p>x</p>", 40 << 10)); }},
    // Refused.
    {"bogus_comments_20M", [] { return Fill("<!>", 20 << 20); }, true},
    {"bogus_comments_4M", [] { return Fill("<!>", (4 << 20) - 64); }, true},
    {"attributes_one_tag_200000_same_name", [] { return "<p" + Repeat(" a", 200000) + ">"; }, true},
    {"unclosed_bold_32K", [] { return Fill("<b>x", 32 << 10); }, true, true},
    {"depth_1000_then_1M", [] { return Repeat("<div>", 1000) + Fill("<i>x</i>", 1 << 20); }, true},
    {"rebuilt_formatting_200_by_200K", [] { return Distinct(200, Fill("<p>x</p>", 200 << 10)); }, true},
};

void BM_Prepare(benchmark::State& state, const Sample* sample) {
  static const emails::HTMLPolicy policy = emails::HTMLPolicy::UserContent();
  const std::string html = sample->make();
  std::string path;
  for (auto _ : state) {
    auto out = policy.SanitizeFragment(html);
    path = !out ? "refused: " + out.error().Message() : *out ? "trusted" : "whole document";
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
  state.SetLabel(path);
}

void BM_GumboParse(benchmark::State& state, const Sample* sample) {
  const std::string html = sample->make();
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // as the sanitiser parses
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    // gumbo_destroy_output recurses once per nesting level: a deep tree is
    // left to the process's end.
    if (!sample->deep) gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
  state.SetLabel("reference: the parser alone");
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const Sample& s : kSamples) {
    benchmark::RegisterBenchmark((std::string("BM_Prepare/") + s.name).c_str(), BM_Prepare, &s)
        ->Unit(benchmark::kMillisecond);
    auto* bare = benchmark::RegisterBenchmark((std::string("BM_GumboParse/") + s.name).c_str(), BM_GumboParse, &s)
                     ->Unit(benchmark::kMillisecond);
    if (s.slow_bare_parse) bare->Iterations(1);
  }
  return true;
}();

std::string PlainText(size_t size) {
  std::mt19937 rng(11);
  static const char* lines[] = {
      "Hi team,",
      "",
      "here are the notes from today's meeting; see https://wiki.example.com/notes/2024 for details.",
      "- [x] review the *draft* budget",
      "- [ ] send the **final** numbers to finance@example.com",
      "> On Monday, Ann wrote:",
      "> we should move the release to next week because of the open issues.",
      "Thanks, and see www.example.org for the agenda.",
      "1. first point",
      "2. second point with `code` in it",
  };
  std::string s;
  while (s.size() < size) s.append(lines[rng() % 10]).append("\n");
  return s;
}

void BM_SanitizeNewsletter100K(benchmark::State& state) {
  static const emails::HTMLPolicy policy = emails::HTMLPolicy::UserContent();
  const std::string html = Newsletter(100 * 1024);
  for (auto _ : state) {
    auto out = policy.Sanitize(html);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
  state.SetLabel("aim < 2 ms");
}

// The reference: gumbo alone parsing the same bytes (malloc, tree freed).
void BM_GumboParseOnly100K(benchmark::State& state) {
  const std::string html = Newsletter(100 * 1024);
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
  state.SetLabel("reference: the parser alone");
}

void BM_Excerpt15K(benchmark::State& state) {
  // The excerpt walks until it holds 256 bytes; a text that is mostly
  // dropped symbols and white space makes it walk all 15 KB.
  std::string text;
  while (text.size() < 15360) text += "   $$ ++ == || ~~ \xF0\x9F\x98\x80 \n\n ";
  text += "finally some words";
  for (auto _ : state) benchmark::DoNotOptimize(emails::Excerpt(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetLabel("aim < 100 us");
}

void BM_StripAndExcerpt15K(benchmark::State& state) {
  static const emails::HTMLPolicy policy = emails::HTMLPolicy::StripTags();
  const std::string html = Newsletter(15360);
  for (auto _ : state) {
    auto text = policy.Sanitize(html);
    benchmark::DoNotOptimize(emails::Excerpt(*text));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(html.size()));
  state.SetLabel("the excerpt of an HTML part, parse included");
}

void BM_Markdown50K(benchmark::State& state) {
  static const emails::MarkdownConverter converter;
  const std::string text = PlainText(50 * 1024);
  for (auto _ : state) {
    auto html = converter.Convert(text);
    benchmark::DoNotOptimize(html);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetLabel("aim < 1 ms");
}

// The reference: cmark-gfm alone, without the two extensions.
void BM_CmarkWithoutExtensions50K(benchmark::State& state) {
  const std::string text = PlainText(50 * 1024);
  for (auto _ : state) {
    char* html = cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_DEFAULT);
    benchmark::DoNotOptimize(html);
    std::free(html);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetLabel("reference: cmark alone");
}

std::string Binary(size_t n) {
  std::mt19937 rng(3);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::string Base64Mime(size_t n) {
  const std::string flat = util::EncodeBase64(Binary(n), true);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out.append(flat.substr(i, 76)).append("\r\n");
  return out;
}

std::string QuotedPrintableMime(size_t n) {
  // Mostly text with escaped accents and soft line breaks, as mailers send it.
  std::string out, line;
  const char* chunks[] = {"Gr=C3=BC=C3=9Fe ", "caf=C3=A9 ", "the ", "meeting ", "=3D ", "notes ", "tomorrow "};
  std::mt19937 rng(5);
  while (out.size() < n) {
    line += chunks[rng() % 7];
    if (line.size() > 70) {
      out += line + "=\r\n";
      line.clear();
    }
  }
  return out;
}

void BM_DecodeBase64(benchmark::State& state) {
  const std::string in = Base64Mime(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(util::DecodeBase64(in));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_GMimeBase64Reference(benchmark::State& state) {
  const std::string in = Base64Mime(1 << 20);
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    int st = 0;
    guint32 save = 0;
    benchmark::DoNotOptimize(g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(in.data()),
                                                                in.size(), reinterpret_cast<unsigned char*>(out.data()),
                                                                &st, &save));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetLabel("reference");
}

void BM_DecodeQuotedPrintable(benchmark::State& state) {
  const std::string in = QuotedPrintableMime(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(emails::DecodeQuotedPrintable(in));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_GMimeQuotedPrintableReference(benchmark::State& state) {
  const std::string in = QuotedPrintableMime(1 << 20);
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    int st = 0;
    guint32 save = 0;
    benchmark::DoNotOptimize(g_mime_encoding_quoted_decode_step(reinterpret_cast<const unsigned char*>(in.data()),
                                                                in.size(), reinterpret_cast<unsigned char*>(out.data()),
                                                                &st, &save));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetLabel("reference");
}

BENCHMARK(BM_SanitizeNewsletter100K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboParseOnly100K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Excerpt15K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StripAndExcerpt15K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Markdown50K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmarkWithoutExtensions50K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBase64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GMimeBase64Reference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeQuotedPrintable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GMimeQuotedPrintableReference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
