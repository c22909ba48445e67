/*
 * Implements the gui interface on GTK, WebKitGTK and the Ayatana app indicator. init starts GTK
 * and makes the calling thread the UI thread, init_browser builds one web context and one settings
 * object shared by all windows, and create_window adds labelled windows that each wrap one web
 * view. State lives in globals used only on the UI thread; other threads hand work over with post,
 * which queues a function on the GLib main loop that run drives until quit. Navigation, downloads,
 * closing and minimising go to the callbacks in each window's WindowOptions, and tray menu choices
 * to one handler by item id.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "platform/gui/gui.hpp"

namespace veldra::platform::gui {

namespace {

// Set by init; error_dialog compares against it to choose between showing at once and posting.
std::thread::id ui_thread;
bool loop_running = false;
// Remembers a quit that came before run, so run then returns at once instead of starting a loop
// nothing would end.
bool quit_asked = false;

struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // A copy of the caller's options, whose callbacks the signal handlers below read.
    WindowOptions options;
};

struct Browser {
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    bool debug = false;
};

// Toolkit objects live as long as the process; only the UI thread touches them.
std::map<std::string, std::unique_ptr<Window>>& windows() {
    // Allocated once and never freed, so the map outlives static destruction at exit.
    static auto* all = new std::map<std::string, std::unique_ptr<Window>>;
    return *all;
}
Browser& browser() {
    static auto* b = new Browser;
    return *b;
}
std::map<std::string, GtkWidget*>& tray_items() {
    static auto* items = new std::map<std::string, GtkWidget*>;
    return *items;
}

gboolean run_posted(gpointer data) {
    // Takes ownership of the function post allocated, so it is deleted after running;
    // G_SOURCE_REMOVE makes each posted task run once.
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
    return G_SOURCE_REMOVE;
}

// Linear search by view pointer; null for a view of no known window, which each caller treats as a
// refusal.
Window* window_of_view(WebKitWebView* view) {
    for (auto& [label, w] : windows()) {
        if (w->view == view) return w.get();
    }
    return nullptr;
}

// Finds the feature by identifier in WebKit's list; an identifier this WebKit does not know is
// passed over without error.
void set_feature(WebKitSettings* settings, const char* identifier, bool enabled) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
            webkit_settings_set_feature_enabled(settings, feature, enabled);
        }
    }
    webkit_feature_list_unref(all);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // New-window requests are always refused, and on_create answers null too, so no page opens a
    // window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other kinds of decision, such as responses, keep WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    Window* w = window_of_view(view);
    // A navigation goes ahead only when its window is known, has an allow_navigation callback and
    // that callback accepts the URI; returning FALSE leaves WebKit to carry it out.
    const bool allowed = w && w->options.allow_navigation && uri && w->options.allow_navigation(uri);
    if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // download_target gets an empty name when WebKit suggests none.
    const std::filesystem::path target = w->options.download_target(suggested ? suggested : "");
    // WebKit wants a file URI; a path that cannot be converted cancels the download.
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // With overwrite off, an existing file at the target ends the download instead of being
    // replaced.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // A download from no known window, or from one without download_target, is cancelled before it
    // picks a destination; the Window pointer stays valid because this file never removes windows
    // from the map.
    Window* w = window_of_view(webkit_download_get_web_view(download));
    if (!w || !w->options.download_target) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), w);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Returning FALSE lets GTK close the window and TRUE keeps it open; with no close_requested
    // callback it closes.
    if (!w->options.close_requested || w->options.close_requested()) return FALSE;
    return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Fires only on the change into the iconified state, not on restoring or on other state
    // changes.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) &&
        w->options.minimised) {
        w->options.minimised();
    }
    return FALSE;
}

void on_tray_activate(GtkMenuItem* item, gpointer data) {
    auto* chosen = static_cast<std::function<void(const std::string&)>*>(data);
    // The id was stored on the item by create_tray; separators carry none and are never connected.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "veldra-id"));
    if (id) (*chosen)(id);
}

}  // namespace

Status init(const std::vector<std::string>& args) {
    ui_thread = std::this_thread::get_id();
    // gtk_init_check may rewrite argc and argv, so it gets a private copy ending in a null
    // pointer; what it strips is not read back.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(copy.size());
    char** argp = argv.data();
    if (!gtk_init_check(&argc, &argp)) {
        // An unset DISPLAY leaves the message ending after the colon.
        const char* display = std::getenv("DISPLAY");
        return fail(std::string("cannot open display: ") + (display ? display : ""));
    }
    return {};
}

void post(std::function<void()> task) {
    // Queued at G_PRIORITY_DEFAULT rather than the lower idle priority, and run_posted owns and
    // deletes the copy.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), nullptr);
}

void run() {
    if (quit_asked) return;
    loop_running = true;
    gtk_main();
    loop_running = false;
}

void quit() {
    quit_asked = true;
    // gtk_main_quit belongs inside gtk_main, so outside the loop the flag alone makes the next run
    // return.
    if (loop_running && gtk_main_level() > 0) gtk_main_quit();
}

void on_termination_signals(std::function<void()> handler) {
    // Never freed: one function serves all three signals for the life of the process.
    auto* shared = new std::function<void()>(std::move(handler));
    auto call = [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // The GLib source runs the handler on the main loop, not in signal context, and
        // G_SOURCE_CONTINUE keeps it for later signals.
        return G_SOURCE_CONTINUE;
    };
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, call, shared);
}

void error_dialog(const std::string& caption, const std::string& message) {
    auto show = [caption, message] {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                                   message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    };
    // On the UI thread the dialog runs its own loop here; from another thread it is posted and
    // this thread blocks until the dialog is closed, so either way the call returns after the
    // dialog is gone.
    if (std::this_thread::get_id() == ui_thread) {
        show();
        return;
    }
    // A std::function must be copyable and a promise is not, so both copies of the task share it
    // through shared_ptr.
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    post([show, done] {
        show();
        done->set_value();
    });
    closed.wait();
}

void set_default_icon(const std::filesystem::path& png) { gtk_window_set_default_icon_from_file(png.c_str(), nullptr); }

Status init_browser(const BrowserOptions& options) {
    Browser& b = browser();
    if (options.debug_port) {
        // Read by the browser when its context starts.
        ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + *options.debug_port).c_str(), 1);
        // Also turns on developer extras below.
        b.debug = true;
    }
    // Website data and cache go to separate subfolders of data_folder.
    const auto data = (options.data_folder / "data").string();
    const auto cache = (options.data_folder / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    b.context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager, so this one is dropped.
    g_object_unref(manager);
    webkit_web_context_set_cache_model(b.context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    // Connected on the shared context, so one handler sees downloads from every window.
    g_signal_connect(b.context, "download-started", G_CALLBACK(on_download_started), nullptr);

    b.settings = webkit_settings_new();
    // The hidden audio engine must keep its timers and media at full rate.
    set_feature(b.settings, "HiddenPageDOMTimerThrottling", false);
    set_feature(b.settings, "DOMTimersThrottling", false);
    set_feature(b.settings, "PageVisibilityBasedProcessSuppression", false);
    set_feature(b.settings, "HiddenPageCSSAnimationSuspension", false);
    set_feature(b.settings, "LinkPreconnect", false);
    set_feature(b.settings, "LinkDNSPrefetch", false);
    // Media may start without a user gesture, matching the per-view autoplay policy in
    // create_window.
    webkit_settings_set_media_playback_requires_user_gesture(b.settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(b.settings, FALSE);
    webkit_settings_set_enable_developer_extras(b.settings, b.debug);
    return {};
}

Status create_window(const WindowOptions& options) {
    Browser& b = browser();
    // init_browser must run first; labels must be unique.
    if (!b.context) return fail("the browser is not started");
    if (windows().contains(options.label)) return fail("a window named " + options.label + " exists");
    auto w = std::make_unique<Window>();
    w->options = options;
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", b.context, "settings", b.settings,
                                           "website-policies", policies, nullptr));
    g_object_unref(policies);
    // A failure here returns before anything is added to the map.
    if (!w->view) return fail("the web view could not be created");
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
    // The default size applies to the window, while the minimum is set on the view so the page
    // area cannot shrink below it.
    if (options.inner_size) gtk_window_set_default_size(GTK_WINDOW(w->window), options.inner_size->first, options.inner_size->second);
    if (options.min_inner_size) {
        gtk_widget_set_size_request(GTK_WIDGET(w->view), options.min_inner_size->first, options.min_inner_size->second);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    // Still valid after the move into the map, as the unique_ptr keeps the same object.
    Window* raw = w.get();
    // No data is passed: on_decide_policy finds the window from the view.
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), raw);
    gtk_widget_show(GTK_WIDGET(w->view));
    // Stored before loading, so window_of_view finds the window when the first navigation is
    // decided.
    windows()[options.label] = std::move(w);
    // A hidden window still loads its page.
    if (options.visible) gtk_widget_show(raw->window);
    webkit_web_view_load_uri(raw->view, options.url.c_str());
    return {};
}

void focus_window(const std::string& label) {
    auto it = windows().find(label);
    if (it == windows().end()) return;
    GtkWindow* window = GTK_WINDOW(it->second->window);
    // Restores a minimised window, shows a hidden one, then raises and focuses it; an unknown
    // label does nothing.
    gtk_window_deiconify(window);
    gtk_widget_show(it->second->window);
    gtk_window_present(window);
}

void hide_window(const std::string& label) {
    auto it = windows().find(label);
    if (it != windows().end()) gtk_widget_hide(it->second->window);
}

Status create_tray(const std::string& id, const std::string& tooltip, const std::filesystem::path& icon_png,
                   const std::vector<TrayItem>& items, std::function<void(const std::string& id)> chosen) {
    // The indicator takes an icon name and a folder to search: "/x/icons/tray.png" gives folder
    // "/x/icons" and name "tray".
    const std::string icon_dir = icon_png.parent_path().string();
    const std::string icon_name = icon_png.stem().string();
    AppIndicator* indicator = app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (!indicator) return fail("the tray icon could not be created");
    app_indicator_set_title(indicator, tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    // Never freed; shared by every item of this menu.
    auto* handler = new std::function<void(const std::string&)>(std::move(chosen));
    for (const auto& item : items) {
        // An empty id makes a separator, and its label is ignored.
        GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
        if (!item.id.empty()) {
            g_object_set_data_full(G_OBJECT(entry), "veldra-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(on_tray_activate), handler);
            // Keyed by id for set_tray_label; an item with an id already used replaces the earlier
            // entry there.
            tray_items()[item.id] = entry;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

void set_tray_label(const std::string& id, const std::string& label) {
    auto it = tray_items().find(id);
    // An unknown id is ignored.
    if (it != tray_items().end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
}

}  // namespace veldra::platform::gui
