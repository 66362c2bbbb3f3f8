// The two native halves of the hostile-bodies bench (frontend/bench/bodies.ts):
//
//   bodies_engine prepare TYPE FILE
//     the back end's preparation of FILE as a body part of media type TYPE
//     (makeBodyPartResp, the program's own code); prints JSON with the data,
//     the trusted flag, the time it took and the process's peak RSS.
//   bodies_engine webkit URL TIMEOUT_MS LIMIT_MB
//     loads URL in a WebKitGTK view on $DISPLAY, the engine of the desktop
//     shell, and waits for the page to post its figures to the "bench"
//     message handler; prints JSON with them and the web process's peak RSS.
//     A web process past LIMIT_MB, or a page that has not answered within
//     TIMEOUT_MS, is killed and reported as such: a runaway body must not
//     take the shared machine with it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ctx.h"
#include "internal/emails/content/content.h"

namespace {

using json = nlohmann::json;

// A process's resident set now and at its peak, in MB (0 when gone).
struct Rss {
  double now = 0, peak = 0;
};
Rss ReadRss(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  Rss r;
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) r.now = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) r.peak = std::stod(line.substr(6)) / 1024;
  }
  return r;
}

// The web processes WebKit started for this process.
std::vector<pid_t> WebProcesses() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "status");
    std::string line, comm, ppid;
    while (std::getline(f, line)) {
      if (line.starts_with("Name:")) comm = line.substr(5);
      if (line.starts_with("PPid:")) ppid = line.substr(5);
    }
    auto trim = [](std::string s) { return s.substr(s.find_first_not_of(" \t")); };
    if (!ppid.empty() && trim(ppid) == self && comm.find("WebKitWebProces") != std::string::npos) {
      out.push_back(pid_t(std::stol(name)));
    }
  }
  return out;
}

int Prepare(const std::string& type, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  emails::fetchedBodyPart part;
  part.Type = type;
  part.Encoding = "8bit";
  part.Bytes = ss.str();
  part.Size = uint32_t(part.Bytes.size());
  const auto start = std::chrono::steady_clock::now();
  emails::BodyPartResp resp = emails::makeBodyPartResp(util::Ctx::Background(), std::move(part), "");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  json out = {{"data", resp.Data}, {"trusted", resp.Trusted}, {"ms", ms}, {"peak_mb", ReadRss(getpid()).peak}};
  std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  return 0;
}

struct Run {
  GMainLoop* loop = nullptr;
  json result;
  std::string outcome = "timeout";
  double peak_mb = 0;
  double limit_mb = 0;
};

gboolean Watch(gpointer data) {
  auto* run = static_cast<Run*>(data);
  for (pid_t pid : WebProcesses()) {
    const Rss r = ReadRss(pid);
    run->peak_mb = std::max(run->peak_mb, r.peak);
    if (r.now > run->limit_mb) {
      run->outcome = "memory";
      kill(pid, SIGKILL);
      g_main_loop_quit(run->loop);
    }
  }
  return G_SOURCE_CONTINUE;
}

int WebKit(const std::string& url, int timeout_ms, double limit_mb) {
  gtk_init(nullptr, nullptr);
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  run.limit_mb = limit_mb;

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer data) {
                     auto* run = static_cast<Run*>(data);
                     JSCValue* v = webkit_javascript_result_get_js_value(res);
                     char* s = jsc_value_to_string(v);
                     run->result = json::parse(s, nullptr, false);
                     g_free(s);
                     run->outcome = "done";
                     g_main_loop_quit(run->loop);
                   }),
                   &run);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, url.c_str());

  g_timeout_add(50, Watch, &run);
  g_timeout_add(guint(timeout_ms), +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<Run*>(data)->loop);
    return G_SOURCE_REMOVE;
  }, &run);
  g_main_loop_run(run.loop);
  Watch(&run);
  if (run.outcome == "timeout") {
    for (pid_t pid : WebProcesses()) kill(pid, SIGKILL);
  }
  json out = {{"outcome", run.outcome}, {"result", run.result}, {"peak_mb", run.peak_mb}};
  std::cout << out.dump() << "\n";
  std::cout.flush();
  // The view and its processes go with this process.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "prepare") return Prepare(args[1], args[2]);
  if (args.size() == 4 && args[0] == "webkit") return WebKit(args[1], std::stoi(args[2]), std::stod(args[3]));
  std::cerr << "usage: bodies_engine prepare TYPE FILE | webkit URL TIMEOUT_MS LIMIT_MB\n";
  return 2;
}
