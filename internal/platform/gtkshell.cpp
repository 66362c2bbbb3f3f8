#include "internal/platform/gtkshell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <filesystem>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "core/log.h"

namespace platform {

namespace {

constexpr std::string_view kPagePrefix = "morvane://app/";

const util::Logger& Log() {
  static const util::Logger log = util::DefaultLogger().With("component", "gtkshell");
  return log;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ViewURI(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// The page's own documents, and the empty documents its mail frames start as.
bool AllowedNavigation(std::string_view uri) {
  return uri.starts_with(kPagePrefix) || uri == "about:blank" || uri == "about:srcdoc";
}

// The page's policy with frame navigations to web and mail addresses let
// through to DecideNavigation, which refuses each one and opens a clicked
// link in the browser: WebKit checks frame-src first, and a link in a message
// frame that it blocks there opens nowhere. No frame ever loads such an
// address: DecideNavigation lets only the page's own documents load.
const std::string& DesktopPolicy() {
  static const std::string policy = [] {
    std::string p(kContentSecurityPolicy);
    const std::string_view frames = "frame-src 'self' about:";
    p.replace(p.find(frames), frames.size(), "frame-src 'self' about: http: https: mailto:");
    return p;
  }();
  return policy;
}

// The addresses a clicked link may open outside: the web's and mail's.
bool OpenableLink(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// Text that evaluates to the message, as a script string literal (ASCII
// only, so no line separator can end it early); the page parses it.
std::string ReceiveScript(const nlohmann::ordered_json& message) {
  nlohmann::json text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.morvaneBridge && window.morvaneBridge.receive(" +
         text.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
}

// The page's unload work (the undo queue's pending commits) runs on
// pagehide; WebKit fires neither pagehide nor unload in a view that is
// destroyed, so a closing window fires it first.
constexpr const char* kPageHideScript =
    "(() => { try { window.dispatchEvent(new PageTransitionEvent('pagehide', {persisted: false})); }"
    " catch (e) {} return true; })()";

// A name proposed from mail is only a name, never a path.
std::string ProposedName(std::string_view name) {
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "." || name == "..") return "";
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  return out;
}

std::string StartFolder(const std::string& dir) {
  if (dir.empty()) return "";
  if (dir == "Downloads") {
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return d;
  }
  if (g_path_is_absolute(dir.c_str())) return dir;
  return std::string(g_get_home_dir()) + "/" + dir;
}

template <class F>
gboolean RunOnce(gpointer data) {
  (*static_cast<F*>(data))();
  return G_SOURCE_REMOVE;
}

}  // namespace

// One window: its widgets (user-interface thread only) and what other
// threads may ask of it.
struct GtkShell::Win : util::Window {
  GtkShell* shell = nullptr;
  uint64_t id = 0;

  // User-interface thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool ready = false;
  bool closing = false;
  std::vector<std::function<void()>> onReady;
  std::vector<std::function<void()>> onClosing;

  std::mutex mu;
  bool destroyed = false;

  bool Destroyed() {
    std::lock_guard l(mu);
    return destroyed;
  }

  // On the user-interface thread the handlers are in place at once (a
  // close that comes first must find them); from elsewhere they are posted.
  void OnUI(std::function<void()> fn) {
    if (shell->OnUIThread()) {
      fn();
    } else {
      shell->Post(std::move(fn));
    }
  }

  void OnRuntimeReady(std::function<void()> fn) override {
    OnUI([self = Self(), fn = std::move(fn)]() mutable {
      if (self->ready) {
        fn();
      } else {
        self->onReady.push_back(std::move(fn));
      }
    });
  }

  void OpenDevTools() override {
    if (!shell->IsDebugMode()) return;
    shell->Post([self = Self()] {
      if (self->view) webkit_web_inspector_show(webkit_web_view_get_inspector(self->view));
    });
  }

  util::Result<std::optional<util::Screen>> GetScreen() override {
    if (Destroyed()) return std::optional<util::Screen>();
    std::optional<util::Screen> screen;
    auto [ctx, cancel] = util::Ctx::Background().WithTimeout(std::chrono::seconds(30));
    bool ran = shell->CallOnUI(ctx, [self = Self(), &screen] {
      if (!self->window) return;
      GdkDisplay* display = gtk_widget_get_display(self->window);
      GdkWindow* gw = gtk_widget_get_window(self->window);
      GdkMonitor* mon = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
      if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
      util::Screen s;
      if (mon) {
        GdkRectangle r;
        gdk_monitor_get_geometry(mon, &r);
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
          if (gdk_display_get_monitor(display, i) == mon) s.ID = std::to_string(i);
        }
        const char* model = gdk_monitor_get_model(mon);
        s.Name = model ? model : s.ID;
        s.Width = r.width;
        s.Height = r.height;
        s.IsPrimary = gdk_monitor_is_primary(mon);
      }
      screen = s;
    });
    cancel();
    if (!ran) {
      // A shell that quits destroys every window.
      if (shell->Quitting()) return std::optional<util::Screen>();
      return util::Fail(util::Error("gtk shell: the user-interface thread did not answer"));
    }
    return screen;
  }

  void Show() override {
    shell->Post([self = Self()] {
      if (self->window) gtk_widget_show_all(self->window);
    });
  }

  void Focus() override {
    if (window) gtk_window_present(GTK_WINDOW(window));
  }

  void OnClosing(std::function<void()> fn) override {
    OnUI([self = Self(), fn = std::move(fn)]() mutable { self->onClosing.push_back(std::move(fn)); });
  }

  std::shared_ptr<Win> Self() { return std::static_pointer_cast<Win>(self_.lock()); }
  std::weak_ptr<util::Window> self_;
};

bool HasGraphicsDevice(const std::string& devDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::path(devDir) / "nvidiactl", ec)) return true;
  for (fs::directory_iterator it(fs::path(devDir) / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("card") || name.starts_with("renderD")) return true;
  }
  return false;
}

util::Result<std::unique_ptr<GtkShell>> GtkShell::Start(const WebFiles* files, GtkShellOptions opts) {
  if (!opts.Accelerated) opts.Accelerated = HasGraphicsDevice();
  std::unique_ptr<GtkShell> s(new GtkShell(files, std::move(opts)));
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return util::Fail(util::Error("gtk shell: no random key"));
  for (unsigned char c : raw) s->key_ += fmt::format("{:02x}", c);

  if (!gtk_init_check(nullptr, nullptr)) return util::Fail(util::Error("gtk shell: cannot open the display"));
  // Not unique: a restarted program must never hand its start over to the
  // instance that is ending.
  s->app_ = gtk_application_new(s->opts_.ApplicationID.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(s->app_, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
  g_signal_connect(s->app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<GtkShell*>(self)->ShutDown();
                   }),
                   s.get());
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(s->app_), nullptr, &err)) {
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return util::Fail(util::Error(fmt::format("gtk shell: cannot register the application: {}", msg)));
  }

  // Nothing of the page is kept on disk: it keeps no browser storage.
  s->context_ = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());
  webkit_web_context_register_uri_scheme(
      s->context_, kAppScheme.data(),
      +[](WebKitURISchemeRequest* req, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        std::string_view uri = webkit_uri_scheme_request_get_uri(req);
        const char* method = webkit_uri_scheme_request_get_http_method(req);
        const char* path = webkit_uri_scheme_request_get_path(req);
        WebReply reply;
        if (uri.starts_with(kPagePrefix) && path &&
            (!method || std::string_view(method) == "GET" || std::string_view(method) == "HEAD")) {
          // In-process bytes: no coding would pay for its decoding here.
          reply = ReplyWebFile(shell->files_, path, "", "");
        }
        const bool found = reply.Status == 200;
        std::string_view body = found ? reply.Body : std::string_view("not found\n");
        GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), gssize(body.size()), nullptr);
        WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, gint64(body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(res, found ? 200 : 404, nullptr);
        std::string type(found ? reply.Type : "text/plain; charset=utf-8");
        webkit_uri_scheme_response_set_content_type(res, type.c_str());
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : reply.Headers) soup_message_headers_append(h, name.c_str(), value.c_str());
        soup_message_headers_append(h, "Content-Type", type.c_str());
        soup_message_headers_append(h, "Content-Security-Policy", DesktopPolicy().c_str());
        soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(h, "Referrer-Policy", "no-referrer");
        webkit_uri_scheme_response_set_http_headers(res, h);
        webkit_uri_scheme_request_finish_with_response(req, res);
        g_object_unref(res);
      },
      s.get(), nullptr);
  return s;
}

GtkShell::GtkShell(const WebFiles* files, GtkShellOptions opts)
    : files_(files), opts_(std::move(opts)), ui_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  {
    std::unique_lock l(mu_);
    quitting_ = true;
    cv_.notify_all();
    // Every call thread uses this shell until it ends.
    cv_.wait(l, [&] { return calls_ == 0; });
  }
  TearDown();
  // Replies and events posted for windows that are gone.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (context_) g_object_unref(context_);
  if (app_) g_object_unref(app_);
}

void GtkShell::SetBridge(BridgeCall call) { bridge_ = std::move(call); }

void GtkShell::Post(std::function<void()> fn) {
  using F = std::function<void()>;
  g_idle_add_full(G_PRIORITY_DEFAULT, RunOnce<F>, new F(std::move(fn)),
                  +[](gpointer p) { delete static_cast<F*>(p); });
}

bool GtkShell::Quitting() {
  std::lock_guard l(mu_);
  return quitting_;
}

bool GtkShell::CallOnUI(const util::Ctx& ctx, std::function<void()> fn) {
  if (OnUIThread()) {
    fn();
    return true;
  }
  struct Done {
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  {
    std::lock_guard l(mu_);
    if (quitting_) return false;
  }
  // fn may run after a waiter gave up; it only runs while the shell exists.
  Post([this, fn = std::move(fn), done] {
    fn();
    std::lock_guard l(mu_);
    done->done = true;
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  ctx.Wait(cv_, l, [&] { return done->done || quitting_; });
  return done->done;
}

util::Status GtkShell::InvokeSync(const util::Ctx& ctx, std::function<void()> fn) {
  if (CallOnUI(ctx, std::move(fn))) return {};
  if (ctx.Done()) return util::Fail(ctx.Err());
  return util::Fail(util::Error("gtk shell: the application is quitting"));
}

std::shared_ptr<util::Window> GtkShell::NewWebviewWindow(const util::WebviewWindowOptions& opts) {
  auto w = std::make_shared<Win>();
  w->shell = this;
  w->self_ = w;
  if (Quitting()) {
    w->destroyed = true;
    return w;
  }
  // Made on the user-interface thread in posting order, so whatever is
  // asked of the window later finds it made.
  if (OnUIThread()) {
    CreateWidgets(w, opts);
  } else {
    Post([this, w, opts] { CreateWidgets(w, opts); });
  }
  return w;
}

void GtkShell::CreateWidgets(const std::shared_ptr<Win>& w, const util::WebviewWindowOptions& opts) {
  if (torndown_) {
    std::lock_guard l(w->mu);
    w->destroyed = true;
    return;
  }
  w->id = nextWin_++;
  windows_[w->id] = w;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge key reaches only the top frame, and only when it shows the
  // app's own page: a frame of any other document cannot name it.
  std::string keyScript = fmt::format(
      "if (location.protocol === '{}:' && location.host === 'app') "
      "Object.defineProperty(window, 'morvaneBridgeKey', {{value: '{}'}});",
      kAppScheme, key_);
  WebKitUserScript* script = webkit_user_script_new(keyScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* holder = new std::weak_ptr<Win>(w);
  auto freeHolder = +[](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Win>*>(p); };
  std::string signal = fmt::format("script-message-received::{}", kBridgeHandler);
  g_signal_connect_data(content, signal.c_str(),
                        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer p) {
                          auto w = static_cast<std::weak_ptr<Win>*>(p)->lock();
                          if (!w) return;
                          JSCValue* v = webkit_javascript_result_get_js_value(res);
                          if (!jsc_value_is_string(v)) return;
                          char* text = jsc_value_to_string(v);
                          std::string s = text ? text : "";
                          g_free(text);
                          w->shell->OnMessage(w, s);
                        }),
                        holder, freeHolder, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(content, std::string(kBridgeHandler).c_str());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, opts_.Debug);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!opts_.Accelerated.value_or(true)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  GdkRGBA bg{opts.BackgroundColour.Red / 255.0, opts.BackgroundColour.Green / 255.0,
             opts.BackgroundColour.Blue / 255.0, opts.BackgroundColour.Alpha / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);

  auto connect = [&](gpointer obj, const char* sig, GCallback cb) {
    g_signal_connect_data(obj, sig, cb, new std::weak_ptr<Win>(w), freeHolder, GConnectFlags(0));
  };
  connect(w->view, "decide-policy",
          G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) -> gboolean {
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
              // Links open through OpenLink, never as windows of the page.
              Log().Warn().Msg("Refused a window opened by the page");
              webkit_policy_decision_ignore(d);
              return TRUE;
            }
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
            auto w = static_cast<std::weak_ptr<Win>*>(p)->lock();
            WebKitNavigationAction* a =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
            if (w && w->shell->DecideNavigation(a)) return FALSE;
            webkit_policy_decision_ignore(d);
            return TRUE;
          }));
  connect(w->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
            return nullptr;
          }));
  connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
            auto w = static_cast<std::weak_ptr<Win>*>(p)->lock();
            if (!w || ev != WEBKIT_LOAD_FINISHED || w->ready) return;
            w->ready = true;
            auto fns = std::move(w->onReady);
            for (auto& fn : fns) fn();
          }));
  connect(w->view, "web-process-terminated",
          G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
            Log().Error().Int("reason", int(reason)).Msg("A window's page process ended");
          }));

  w->window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(w->window), opts.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
            if (auto w = static_cast<std::weak_ptr<Win>*>(p)->lock()) w->shell->BeginClose(w);
            return TRUE;  // the window goes once its page is done
          }));
  connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
            if (auto w = static_cast<std::weak_ptr<Win>*>(p)->lock()) w->shell->Forget(w);
          }));
  gtk_widget_show_all(w->window);
  std::string uri = std::string(kAppOrigin) + opts.URL;
  webkit_web_view_load_uri(w->view, uri.c_str());
}

// Whether a navigation may go on. A window loads its page once; a message
// frame starts as an empty or srcdoc document and is filled by the page. A
// link never navigates: in a message frame the page's click listeners do not
// run under WebKit (a frame without scripts runs no listener, whoever added
// it), so its clicks end here. The user's own click on a web or mail address
// opens it in the browser, as the page would.
bool GtkShell::DecideNavigation(WebKitNavigationAction* action) {
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_OTHER:
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      if (AllowedNavigation(uri)) return true;
      break;
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      // A link within a mail ("#name", which the page writes against the
      // frame's own document): a scroll in place, no load.
      if (uri.starts_with("about:srcdoc#")) return true;
      if (webkit_navigation_action_is_user_gesture(action) && OpenableLink(uri)) {
        OpenLink(std::move(uri));
        return false;
      }
      break;
    default:
      break;
  }
  Log().Warn().Str("url", uri).Msg("Refused a navigation away from the app");
  return false;
}

void GtkShell::OpenLink(std::string uri) {
  if (!opts_.OpenLink) return;
  {
    std::lock_guard l(mu_);
    if (quitting_) return;
    ++calls_;
  }
  // The default application may take a while to start: never on the
  // user-interface thread.
  std::thread([this, uri = std::move(uri)] {
    if (auto st = opts_.OpenLink(uri); !st) Log().Error().Err(st.error()).Msg("Failed to open a clicked link");
    std::lock_guard l(mu_);
    --calls_;
    cv_.notify_all();
  }).detach();
}

void GtkShell::OnMessage(const std::shared_ptr<Win>& w, const std::string& text) {
  if (!w->view || Quitting()) return;
  // The top frame must show the app's own page; the key proves the message
  // comes from it.
  if (!ViewURI(w->view).starts_with(kPagePrefix)) {
    Log().Warn().Msg("Dropped a bridge message from a foreign page");
    return;
  }
  auto msg = nlohmann::ordered_json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("key") || !msg["key"].is_string() ||
      !SameText(msg["key"].get_ref<const std::string&>(), key_)) {
    Log().Warn().Msg("Dropped a bridge message from outside the app's top frame");
    return;
  }
  std::string op = msg.contains("op") && msg["op"].is_string() ? msg["op"].get<std::string>() : "";
  if (op == "close") {
    BeginClose(w);
    return;
  }
  if (!msg.contains("seq") || !msg["seq"].is_number_unsigned()) return;
  uint64_t seq = msg["seq"].get<uint64_t>();
  if (op == "environment") {
    Deliver(w->id, {{"seq", seq}, {"result", {{"debug", opts_.Debug}}}});
    return;
  }
  if (op != "call") return;
  if (!msg.contains("id") || !msg["id"].is_number_unsigned() || msg["id"].get<uint64_t>() > UINT32_MAX ||
      !msg.contains("args") || !msg["args"].is_array()) {
    Deliver(w->id, {{"seq", seq}, {"error", {{"message", "malformed call"}, {"kind", "TypeError"}}}});
    return;
  }
  uint32_t id = msg["id"].get<uint32_t>();
  {
    std::lock_guard l(mu_);
    ++calls_;
  }
  // Each call runs on a thread of its own; the page never waits on another.
  std::thread([this, winID = w->id, seq, id, args = std::move(msg["args"])] {
    nlohmann::ordered_json reply =
        bridge_ ? bridge_(id, args)
                : nlohmann::ordered_json{
                      {"error", {{"message", fmt::format("unknown method: {}", id)}, {"kind", "TypeError"}}}};
    nlohmann::ordered_json out{{"seq", seq}};
    for (auto& [k, v] : reply.items()) out[k] = std::move(v);
    Post([this, winID, out = std::move(out)] { Deliver(winID, out); });
    std::lock_guard l(mu_);
    --calls_;
    cv_.notify_all();
  }).detach();
}

void GtkShell::Deliver(uint64_t winID, const nlohmann::ordered_json& message) {
  auto it = windows_.find(winID);
  if (it == windows_.end() || !it->second->view) return;
  std::string script = ReceiveScript(message);
  webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::EmitEvent(std::string_view name, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json message{{"event", name}, {"data", data}};
  Post([this, message = std::move(message)] {
    for (const auto& [id, w] : windows_) Deliver(id, message);
  });
}

void GtkShell::BeginClose(const std::shared_ptr<Win>& w) {
  if (w->closing || !w->view) return;
  w->closing = true;
  struct Once {
    std::shared_ptr<Win> w;
    bool done = false;
    guint timer = 0;
  };
  auto* once = new std::shared_ptr<Once>(std::make_shared<Once>(Once{w}));
  (*once)->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(opts_.CloseFlushWait.count()),
      +[](gpointer p) -> gboolean {
        auto o = *static_cast<std::shared_ptr<Once>*>(p);
        o->timer = 0;
        if (!o->done) {
          Log().Warn().Msg("A closing window's page did not finish its pagehide work in time");
          o->done = true;
          o->w->shell->FinishClose(o->w);
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Once>(*once), +[](gpointer p) { delete static_cast<std::shared_ptr<Once>*>(p); });
  webkit_web_view_evaluate_javascript(
      w->view, kPageHideScript, -1, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::shared_ptr<Once>> o(static_cast<std::shared_ptr<Once>*>(p));
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) g_object_unref(v);
        if ((*o)->done) return;
        (*o)->done = true;
        if ((*o)->timer) g_source_remove((*o)->timer);
        (*o)->timer = 0;
        (*o)->w->shell->FinishClose((*o)->w);
      },
      once);
}

void GtkShell::FinishClose(const std::shared_ptr<Win>& w) {
  // The closing handlers may quit the application, which destroys every
  // window; this one goes in any case.
  auto fns = w->onClosing;
  for (auto& fn : fns) fn();
  if (w->window) gtk_widget_destroy(w->window);
}

void GtkShell::Forget(const std::shared_ptr<Win>& w) {
  {
    std::lock_guard l(w->mu);
    w->destroyed = true;
  }
  w->window = nullptr;
  w->view = nullptr;
  windows_.erase(w->id);
}

size_t GtkShell::OpenWindows() const { return windows_.size(); }

void GtkShell::TearDown() {
  if (torndown_) return;
  torndown_ = true;
  {
    std::lock_guard l(mu_);
    quitting_ = true;
    cv_.notify_all();
  }
  // Every window closes with the application.
  auto wins = windows_;
  for (auto& [id, w] : wins) {
    if (w->window) gtk_widget_destroy(w->window);
  }
}

void GtkShell::Quit() {
  if (!OnUIThread()) {
    {
      std::lock_guard l(mu_);
      if (quitting_) return;
    }
    // The tear-down belongs to the user-interface thread; wait for it.
    auto [ctx, cancel] = util::Ctx::Background().WithTimeout(std::chrono::seconds(30));
    CallOnUI(ctx, [this] { Quit(); });
    cancel();
    return;
  }
  TearDown();
  g_application_quit(G_APPLICATION(app_));
}

void GtkShell::ShutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  TearDown();
  // Calls still running (a closing page's last commits) run to their end
  // within the bound; only those still running then are cancelled, and
  // waited for a little more before the tasks close what they use. A call
  // stuck longer is not waited for.
  bool running;
  {
    std::unique_lock l(mu_);
    running = !cv_.wait_for(l, opts_.QuitCallWait, [&] { return calls_ == 0; });
    if (running) Log().Warn().Int("calls", calls_).Msg("Cancelling the bridge calls still running");
  }
  std::vector<std::function<void()>> quitting;
  {
    std::lock_guard l(mu_);
    quitting.swap(quittingFns_);
  }
  for (auto& fn : quitting) fn();
  if (running) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kQuitCancelWait, [&] { return calls_ == 0; })) {
      Log().Warn().Int("calls", calls_).Msg("Quitting with bridge calls still running");
    }
  }
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard l(mu_);
    tasks.swap(shutdown_);
  }
  for (auto& fn : tasks) fn();
}

void GtkShell::OnShutdown(std::function<void()> fn) {
  std::lock_guard l(mu_);
  shutdown_.push_back(std::move(fn));
}

void GtkShell::OnQuitting(std::function<void()> fn) {
  std::lock_guard l(mu_);
  quittingFns_.push_back(std::move(fn));
}

util::Status GtkShell::Run() {
  if (!OnUIThread()) return util::Fail(util::Error("gtk shell: Run must be called on the thread that started it"));
  auto onSignal = +[](gpointer self) -> gboolean {
    static_cast<GtkShell*>(self)->Quit();
    return G_SOURCE_CONTINUE;
  };
  guint sigint = g_unix_signal_add(SIGINT, onSignal, this);
  guint sigterm = g_unix_signal_add(SIGTERM, onSignal, this);
  int status = 0;
  if (!windows_.empty()) status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  // With no window the application has nothing to run; it still shuts down.
  ShutDown();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (status != 0) return util::Fail(util::Error(fmt::format("gtk shell: the application ended with {}", status)));
  return {};
}

// The native dialogs run on the user-interface thread; the caller waits for
// the user's answer, or until the application quits (an answer of nothing).
util::Result<std::vector<std::string>> GtkShell::RunDialog(std::function<GtkFileChooserNative*()> make) {
  struct Wait {
    bool done = false;
    std::vector<std::string> paths;
  };
  auto r = std::make_shared<Wait>();
  auto collect = [](GtkFileChooser* chooser, std::vector<std::string>& out) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      out.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  };
  if (OnUIThread()) {
    GtkFileChooserNative* d = make();
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) collect(GTK_FILE_CHOOSER(d), r->paths);
    g_object_unref(d);
    return r->paths;
  }
  {
    std::lock_guard l(mu_);
    if (quitting_) return std::vector<std::string>();
  }
  struct Answer {
    GtkShell* shell;
    std::shared_ptr<Wait> r;
    std::function<void(GtkFileChooser*, std::vector<std::string>&)> collect;
  };
  Post([this, r, make = std::move(make), collect] {
    if (torndown_) return;
    GtkFileChooserNative* d = make();
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                            auto* a = static_cast<Answer*>(p);
                            std::vector<std::string> paths;
                            if (response == GTK_RESPONSE_ACCEPT) a->collect(GTK_FILE_CHOOSER(d), paths);
                            {
                              std::lock_guard l(a->shell->mu_);
                              a->r->paths = std::move(paths);
                              a->r->done = true;
                              a->shell->cv_.notify_all();
                            }
                            gtk_native_dialog_destroy(d);
                            g_object_unref(d);
                          }),
                          new Answer{this, r, collect}, +[](gpointer p, GClosure*) { delete static_cast<Answer*>(p); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return r->done || quitting_; });
  return r->paths;
}

util::Result<std::string> GtkShell::SaveFileDialog(const util::SaveFileDialogOptions& opts) {
  auto paths = RunDialog([this, opts] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        "Save", gtk_application_get_active_window(app_), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* c = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
    gtk_file_chooser_set_create_folders(c, opts.CanCreateDirectories);
    if (auto dir = StartFolder(opts.Directory); !dir.empty()) {
      gtk_file_chooser_set_current_folder(c, dir.c_str());
    }
    if (auto name = ProposedName(opts.Filename); !name.empty()) gtk_file_chooser_set_current_name(c, name.c_str());
    return d;
  });
  if (!paths) return util::Fail(paths.error());
  return paths->empty() ? std::string() : paths->front();
}

util::Result<std::vector<std::string>> GtkShell::OpenFilesDialog(const util::OpenFilesDialogOptions& opts) {
  return RunDialog([this, opts] {
    GtkFileChooserAction action =
        opts.CanChooseDirectories && !opts.CanChooseFiles ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* d = gtk_file_chooser_native_new("Open", gtk_application_get_active_window(app_), action,
                                                          "_Open", "_Cancel");
    GtkFileChooser* c = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(c, opts.AllowsMultipleSelection);
    gtk_file_chooser_set_create_folders(c, opts.CanCreateDirectories);
    return d;
  });
}

}  // namespace platform
