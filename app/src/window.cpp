/*
 * Puts a WebKitGTK view in a GTK window and joins the page in it to the program. The page's files
 * come from the asset table through a custom scheme. Its calls travel as JSON through a message
 * handler to `on_command`, and the answers return by `Window::post`, so WebKit gets them on the
 * main thread whatever thread made them. Events go the other way, as script run in the page. The
 * handlers read `csp` and `shell_target` while a load runs, so both must be set before it starts.
 */
#include "window.hpp"

#include "base/error.hpp"
#include "bridge/assets.hpp"
#include "confine/spawn.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace tolvet::app {

namespace {

// A text shorter than `p` simply compares unequal: `compare` clamps the count to what is there.
bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Switches on one of WebKit's named features, when this WebKit has it.
void enable_feature(WebKitSettings* settings, const char* identifier) {
  // The list is owned here, while each feature taken from it is only borrowed, so the list is
  // released after the last use of a feature.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      break;
    }
  }
  webkit_feature_list_unref(features);
}

// The scheme, host and port of an address ("http://127.0.0.1:7777"), or "" when it has none.
std::string origin_of(const std::string& uri) {
  // The text is compared as it stands, so an address that spells out its default port differs from
  // one that leaves it out. An address that doesn't parse, or has no host, gives the empty text,
  // which `on_policy` must not take for a match.
  GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return {};
  std::string out;
  if (g_uri_get_host(u)) {
    out = std::string(g_uri_get_scheme(u)) + "://" + g_uri_get_host(u);
    if (g_uri_get_port(u) > 0) out += ":" + std::to_string(g_uri_get_port(u));
  }
  g_uri_unref(u);
  return out;
}

// The search goes on behind each replacement, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match everywhere and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// GLib calls this on the main loop; removing the source makes the function run once, and GLib then
// calls `free_posted` to delete it.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The window's icon: the interface's own 192-pixel icon drawn at 32 x 32, when the table has it.
void set_window_icon(GtkWindow* window, const AssetTable& assets) {
  std::optional<ResolvedAsset> icon;
  try {
    icon = resolve_asset(assets, "/icons/icon-192.png");
  } catch (const std::exception&) {
    // The icon is decoration: a table that can't deliver it leaves the window without one instead
    // of stopping its construction.
    return;
  }
  if (!icon || icon->mime != "image/png") return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()), icon->bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // This image belongs to the loader and is not released here. The scaled one is ours, and the
    // window takes its own reference, so ours is dropped.
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
      if (small) {
        gtk_window_set_icon(window, small);
        g_object_unref(small);
      }
    }
  } else {
    // A loader has to be closed before its last reference goes, also after a failed write;
    // GdkPixbuf warns otherwise.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

// Port 0 stands for no bridge and adds nothing to the policy. Port 7777 adds two sources, the
// WebSocket and the HTTP address of that port on the loopback host.
std::string content_security_policy(unsigned bridge_port) {
  if (bridge_port == 0) return bridge::page_policy();
  const std::string p = std::to_string(bridge_port);
  return bridge::page_policy(" ws://127.0.0.1:" + p + " http://127.0.0.1:" + p);
}

// The page's half of the command channel. `invoke("x")` posts {"cmd":"x","args":{}}, and
// `on_message` answers with a JSON text whose `ok` decides between returning `value` and throwing
// `error`; a refusal by WebKit's error reply arrives in the second callback and is thrown as plain
// text. `emit` walks a copy of the list, so a handler that unsubscribes while running doesn't make
// the next one be skipped, and a handler that throws doesn't stop the others. The object is frozen
// and its property fixed, so later page script can't swap it out.
std::string page_bridge_script() {
  return R"JS((function () {
  if (location.protocol !== 'tolvet:' || window.__TOLVET_SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tolvet;
  if (!channel) return;
  var listeners = {};
  function invoke(command, args) {
    var message;
    try {
      message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return channel.postMessage(message).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    }, function (e) {
      throw (e && typeof e.message === 'string') ? e.message : String(e);
    });
  }
  function listen(name, handler) {
    var list = listeners[name] || (listeners[name] = []);
    list.push(handler);
    return function () {
      var i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  }
  function emit(name, payload) {
    (listeners[name] || []).slice().forEach(function (handler) {
      try { handler(payload); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__TOLVET_SHELL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

// The slash after the host matters: without it a host such as localhost.example would pass as
// well. The bare form has no slash and is therefore compared whole.
bool is_own_page(const std::string& uri) { return starts_with(uri, "tolvet://localhost/") || uri == "tolvet://localhost"; }

// The list of what may be handed to the system browser. Other schemes, such as file:, are not
// passed on by `on_policy` or `on_create`.
bool is_external_link(const std::string& uri) {
  return starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:");
}

// The payload goes in unquoted, so it must be complete JSON; the name is dumped as a JSON string,
// which also escapes its quotes. "tick" with {"n":1} ends in __emit("tick",{"n":1}); and the
// leading test makes the script do nothing where the bridge object is absent.
std::string emit_script(const std::string& name, const std::string& payload_json) {
  // JSON is JavaScript except for the two line separators, which older engines refuse in strings.
  std::string payload = replace_all(replace_all(payload_json, "\u2028", "\\u2028"), "\u2029", "\\u2029");
  return "window.__TOLVET_SHELL__&&window.__TOLVET_SHELL__.__emit(" + json::dump(Json(name)) + "," + payload + ");";
}

// The state behind a window. The GTK and WebKit callbacks are static and receive this object as
// their `data` pointer, so its address must stay the same while the widgets live; the `unique_ptr`
// in `Window` sees to that.
struct Window::Impl {
  Options opt;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Read anew for each asset answered by `on_scheme`. A changed value therefore applies to later
  // responses, not to a page already shown.
  std::string csp = content_security_policy(0);
  // Where the shell itself sent the window other than its own pages (the other instance's bridge or
  // the "already running" page); navigation stays within it.
  std::string shell_target;
  // The page shown now: stopped when it goes (a reload, another page, the window closing), which
  // closes what still waits on the person for it.
  std::stop_source page;

  // Tells the running commands of this page to stop, then starts afresh: a stop source can't be
  // reset, and without a new one the next page's commands would get a token that is already
  // stopped.
  void page_gone() {
    page.request_stop();
    page = std::stop_source();
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
};

// window.open: the address goes to the system browser and no second view is made.
GtkWidget* Window::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (is_external_link(uri) && self->opt.open_external) self->opt.open_external(uri);
  // A null view tells WebKit that no window was made, so the page's `window.open` gets nothing to
  // hold on to.
  return nullptr;
}

// Answers one request for a page file. A missing asset and an exception from the lookup both end
// as a failed load, differing only in the message.
void Window::Impl::on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ResolvedAsset> asset;
  std::string failure = "not found";
  try {
    asset = resolve_asset(self->opt.assets, path ? path : "/");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!asset) {
    GError* err = g_error_new_literal(g_quark_from_static_string("tolvet-assets"), 404, failure.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes are moved to a heap string that `GBytes` borrows and deletes with its last
  // reference. WebKit reads the stream after this function has returned, so a local string would
  // be gone by then.
  auto* bytes_copy = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(bytes_copy->data(), bytes_copy->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  // The policy travels with every asset, whatever its type.
  soup_message_headers_append(headers, "Content-Security-Policy", self->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "X-Frame-Options", "DENY");
  // The response takes over the headers, which is why they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Takes one command from the page and passes it to `on_command`, which may answer at once or
// later. The TRUE returned on each path tells WebKit that the reply is taken care of here.
gboolean Window::Impl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* current = webkit_web_view_get_uri(self->view);
  // The script is injected only into own pages, but the view can also show a `navigate` target, so
  // the address is tested again for each message.
  if (!current || !is_own_page(current)) {
    webkit_script_message_reply_return_error_message(reply, "page commands are not available to this page");
    return TRUE;
  }
  std::optional<Json> message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = json::try_parse(text ? text : "");
    g_free(text);
  }
  // The order counts: each test relies on the one before it, down to reading `cmd` only when it is
  // known to exist.
  if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "that page command is not understood");
    return TRUE;
  }
  const std::string name = (*message)["cmd"].get<std::string>();
  // Missing arguments become an empty object; arguments that are present pass on with whatever
  // JSON type they have.
  Json args = message->contains("args") ? (*message)["args"] : Json::object();

  JSCContext* context = jsc_value_get_context(value);
  // Both objects are only lent for the length of this call, but the answer may come later, so each
  // gets a reference that `Pending` gives back.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  // The outcome comes back from any thread; it is handed to the page on the main thread, once.
  struct Pending {
    JSCContext* context;
    WebKitScriptMessageReply* reply;
    std::once_flag once;
    Pending(JSCContext* c, WebKitScriptMessageReply* r) : context(c), reply(r) {}
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  auto pending = std::make_shared<Pending>(context, reply);
  // `written` is a value that is already JSON text and goes in as it is: [1,2] becomes
  // {"ok":true,"value":[1,2]}. Other outcomes are dumped here. A failure is also sent as an
  // ordinary value with `ok` false, so that the page script can throw the error itself.
  auto answer = [pending](Outcome o) {
    std::string text;
    if (o.ok && o.written)
      text = "{\"ok\":true,\"value\":" + *o.written + "}";
    else
      text = json::dump(o.ok ? Json{{"ok", true}, {"value", std::move(o.value)}} : Json{{"ok", false}, {"error", o.error}});
    Window::post([pending, text = std::move(text)] {
      // A command may answer and then throw or report itself unknown, which makes a second answer
      // below. The first one posted wins and later ones are dropped, since a reply can be given
      // only once.
      std::call_once(pending->once, [&] {
        JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
      });
    });
  };
  bool known = false;
  try {
    // The token belongs to the page that asked; it is stopped by `page_gone` when that page is
    // replaced or the window closes.
    known = self->opt.on_command && self->opt.on_command(name, args, answer, self->page.get_token());
  } catch (const std::exception& e) {
    answer(Outcome::reject(e.what()));
    return TRUE;
  }
  if (!known) answer(Outcome::reject("the page command " + name + " does not exist"));
  return TRUE;
}

// Decides where a link or a new window may go. Other decisions, such as those about responses,
// return FALSE and are left to WebKit's default.
gboolean Window::Impl::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";

  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const bool own = is_own_page(uri) || uri == "about:blank";
    // Sharing an origin with the target is enough, so the other pages of the same bridge open
    // here, while another port on the same host does not count. The test for an empty origin keeps
    // two addresses without a host from matching each other.
    const bool shell_target = !self->shell_target.empty() &&
                              (uri == self->shell_target ||
                               (origin_of(uri) != "" && origin_of(uri) == origin_of(self->shell_target)));
    if (own || shell_target) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Everything else leaves the program: web and mail links go to the system browser, never into
  // this view or a second one.
  if (is_external_link(uri) && self->opt.open_external) self->opt.open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Stops the page's commands before `on_close` runs. FALSE lets GTK carry on with closing the
// window.
gboolean Window::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->page_gone();
  if (self->opt.on_close) self->opt.on_close();
  return FALSE;
}

// A new load replaces the page that was shown, reloads included.
void Window::Impl::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only the start counts. The later events of a load belong to the new page, and stopping on them
  // would cancel commands that page has already sent.
  if (event == WEBKIT_LOAD_STARTED) static_cast<Impl*>(data)->page_gone();
}

// Builds the window without showing it or loading anything; `show` and the load methods follow.
Window::Window(Options options) : impl_(std::make_unique<Impl>()) {
  Impl* d = impl_.get();
  d->opt = std::move(options);
  // Taken from the stored options, since `options` has been moved from by now.
  const WindowConfig& c = d->opt.config;

  if (c.dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  WebKitWebContext* context = webkit_web_context_get_default();
  // From here on the web engine starts its processes, which keep every descriptor not marked
  // close-on-exec: the engine's own random source, opened as the context is made, is one.
  platform::close_on_exec_above_standard();
  // The default context is shared by all windows of the process and WebKit accepts a scheme only
  // once. The handler therefore can't be tied to one window and looks up the owner stored on the
  // requesting view.
  static std::once_flag scheme_once;
  std::call_once(scheme_once, [&] {
    // Each request finds the window whose view asked for it.
    webkit_web_context_register_uri_scheme(
        context, kScheme,
        [](WebKitURISchemeRequest* r, gpointer) {
          WebKitWebView* v = webkit_uri_scheme_request_get_web_view(r);
          auto* owner = v ? static_cast<Impl*>(g_object_get_data(G_OBJECT(v), "tolvet-window")) : nullptr;
          if (!owner) {
            GError* err = g_error_new_literal(g_quark_from_static_string("tolvet-assets"), 403, "no window");
            webkit_uri_scheme_request_finish_error(r, err);
            g_error_free(err);
            return;
          }
          Impl::on_scheme(r, owner);
        },
        nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  });

  d->content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The signal's
  // detail, the registered name and `messageHandlers.tolvet` in the page script must stay the same
  // word.
  g_signal_connect(d->content, "script-message-with-reply-received::tolvet", G_CALLBACK(Impl::on_message), d);
  webkit_user_content_manager_register_script_message_handler_with_reply(d->content, "tolvet", nullptr);
  // Limits the injection to the own scheme, so a page opened by `navigate` over HTTP gets no
  // bridge object. Injecting at document start puts the object there before the page's own scripts
  // run.
  const char* allow[] = {"tolvet://*/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(page_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(d->content, script);
  webkit_user_script_unref(script);

  // The context and the content manager can be given only while the view is being made, hence
  // `g_object_new` with properties.
  d->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         d->content, nullptr));
  // The view holds its own reference, so `content` stays valid for as long as the view does.
  g_object_unref(d->content);
  // Must be set before the first load: the scheme handler answers 403 to a view without it.
  g_object_set_data(G_OBJECT(d->view), "tolvet-window", d);
  WebKitSettings* settings = webkit_web_view_get_settings(d->view);
  webkit_settings_set_enable_webgl(settings, TRUE);
  // The village's clip is recorded from a canvas stream: media streams and the media recorder (with
  // GStreamer's encoders) are switched on; without them the page offers a picture instead.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  enable_feature(settings, "MediaRecorderEnabled");
  // window.open after an await still reaches the browser: every new window goes there, never into a second view.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Setting the variable is enough, even to an empty value.
  if (g_getenv("TOLVET_TRACE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // GDK wants channels from 0 to 1, so a configured 51 becomes 0.2.
  GdkRGBA bg{c.bg_red / 255.0, c.bg_green / 255.0, c.bg_blue / 255.0, c.bg_alpha / 255.0};
  webkit_web_view_set_background_color(d->view, &bg);
  g_signal_connect(d->view, "decide-policy", G_CALLBACK(Impl::on_policy), d);
  g_signal_connect(d->view, "create", G_CALLBACK(Impl::on_create), d);
  g_signal_connect(d->view, "load-changed", G_CALLBACK(Impl::on_load), d);

  d->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(d->window), c.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(d->window), c.width, c.height);
  GdkGeometry geometry{};
  geometry.min_width = c.min_width;
  geometry.min_height = c.min_height;
  // Only the minimum size is flagged, so the zeros in the other geometry fields are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(d->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_widget_set_name(d->window, c.label.c_str());
  {
    // The window behind the view gets the same colour, but without the alpha: 16, 24, 32 gives
    // #101820.
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", c.bg_red, c.bg_green, c.bg_blue);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(d->window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  // The container takes over the new view's floating reference; from here the view lives and dies
  // with the window.
  gtk_container_add(GTK_CONTAINER(d->window), GTK_WIDGET(d->view));
  g_signal_connect(d->window, "delete-event", G_CALLBACK(Impl::on_delete), d);
  set_window_icon(GTK_WINDOW(d->window), d->opt.assets);
}

Window::~Window() {
  // Comes first, so that commands still waiting for the page are told to stop while the window
  // exists.
  impl_->page_gone();
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void Window::show() { gtk_widget_show_all(impl_->window); }

// A load may start the web engine's processes, which keep every descriptor not marked close-on-exec:
// whatever a library made without the mark is marked first.
void Window::load(const std::string& uri) {
  platform::close_on_exec_above_standard();
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

// Opens the program's own page. Clearing the target also withdraws the permission an earlier
// `navigate` gave to another origin.
void Window::load_home(unsigned bridge_port) {
  impl_->csp = content_security_policy(bridge_port);
  impl_->shell_target.clear();
  load(kHomeUrl);
}

// Throws for an address GLib can't parse, with its reason as the detail. The address must be
// absolute: "index.html" has no scheme and is refused.
void check_target(const std::string& uri) {
  GError* err = nullptr;
  if (!g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, &err)) {
    std::string why = err ? err->message : "not a valid address";
    if (err) g_error_free(err);
    throw Error("couldn't open " + uri, {why});
  }
}

// The check runs before anything changes, so a refused address leaves the old target and page in
// place. The target is stored before the load because `on_policy` is asked about that very load
// and would turn it away.
void Window::navigate(const std::string& uri) {
  check_target(uri);
  impl_->shell_target = uri;
  load(uri);
}

// An event sent while no own page is shown is dropped, not kept for later. The script runs without
// a callback, so its errors don't come back here. Other threads must go through `post`.
void Window::emit(const std::string& name, const std::string& payload_json) {
  const char* current = webkit_web_view_get_uri(impl_->view);
  if (!current || !is_own_page(current)) return;
  const std::string js = emit_script(name, payload_json);
  webkit_web_view_evaluate_javascript(impl_->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Returns at once; `done` is called later with an empty text on success, or with the reason for
// the failure.
void Window::snapshot(const std::filesystem::path& png, std::function<void(std::string)> done) {
  struct Job {
    std::filesystem::path png;
    std::function<void(std::string)> done;
  };
  // WebKit carries only a raw pointer, so the job is released here and taken back by the
  // `unique_ptr` in the callback, which frees it on both ways out.
  auto* job = new Job{png, std::move(done)};
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (!surface) {
          std::string why = err ? err->message : "no snapshot";
          if (err) g_error_free(err);
          job->done(why);
          return;
        }
        cairo_status_t st = cairo_surface_write_to_png(surface, job->png.c_str());
        cairo_surface_destroy(surface);
        job->done(st == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(st));
      },
      job);
}

// Empty until something has been loaded, as WebKit then has no address to give.
std::string Window::uri() const {
  const char* u = webkit_web_view_get_uri(impl_->view);
  return u ? u : "";
}

std::string Window::title() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(impl_->window));
  return t ? t : "";
}

// The title of the loaded document. The window's own title is separate: the constructor sets it
// from the configuration.
std::string Window::page_title() const {
  const char* t = webkit_web_view_get_title(impl_->view);
  return t ? t : "";
}

std::pair<int, int> Window::size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  return {w, h};
}

// GTK treats this like a resize by the user, so the minimum size set in the constructor still
// holds.
void Window::resize(int width, int height) { gtk_window_resize(GTK_WINDOW(impl_->window), width, height); }

// May be called from any thread; `fn` runs later on the main loop, even when the caller is already
// on it. The default priority puts it ahead of ordinary idle work. `fn` must not throw, since the
// exception would have to pass through GLib's C code.
void Window::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

}  // namespace tolvet::app
