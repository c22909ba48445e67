#include "platform/dialog.hpp"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

namespace veldra::platform {

namespace {

// The toolkit, loaded on first use; none without it. It stays loaded: GTK
// cannot be unloaded safely.
void* gtk_library() {
    static void* const gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    return gtk;
}

template <class Function>
Function gtk_function(const char* name) {
    void* gtk = gtk_library();
    return gtk ? reinterpret_cast<Function>(::dlsym(gtk, name)) : nullptr;
}

bool gtk_ready() {
    using InitCheck = int (*)(int*, char***);
    const auto init_check = gtk_function<InitCheck>("gtk_init_check");
    int argc = 0;
    char** argv = nullptr;
    return init_check && init_check(&argc, &argv);
}

// The notice window's part of GTK.
struct NoticeToolkit {
    void* (*window_new)(int);
    void (*set_title)(void*, const char*);
    void (*set_resizable)(void*, int);
    void (*set_position)(void*, int);
    void (*set_keep_above)(void*, int);
    void (*set_deletable)(void*, int);
    void (*set_border_width)(void*, unsigned);
    void* (*label_new)(const char*);
    void (*add)(void*, void*);
    void (*show_all)(void*);
    void (*destroy)(void*);
    int (*events_pending)();
    int (*main_iteration_do)(int);
    void (*flush)();
    unsigned long (*signal_connect)(void*, const char*, void (*)(), void*, void*, int);
    int (*gtk_true)();

    static std::optional<NoticeToolkit> load() {
        if (!gtk_library()) return std::nullopt;
        NoticeToolkit k{};
        const auto get = [](auto& function, const char* name) {
            function = gtk_function<std::remove_reference_t<decltype(function)>>(name);
            return function != nullptr;
        };
        const bool all = get(k.window_new, "gtk_window_new") && get(k.set_title, "gtk_window_set_title") &&
                         get(k.set_resizable, "gtk_window_set_resizable") &&
                         get(k.set_position, "gtk_window_set_position") &&
                         get(k.set_keep_above, "gtk_window_set_keep_above") &&
                         get(k.set_deletable, "gtk_window_set_deletable") &&
                         get(k.set_border_width, "gtk_container_set_border_width") &&
                         get(k.label_new, "gtk_label_new") && get(k.add, "gtk_container_add") &&
                         get(k.show_all, "gtk_widget_show_all") && get(k.destroy, "gtk_widget_destroy") &&
                         get(k.events_pending, "gtk_events_pending") &&
                         get(k.main_iteration_do, "gtk_main_iteration_do") && get(k.flush, "gdk_flush") &&
                         get(k.signal_connect, "g_signal_connect_data") && get(k.gtk_true, "gtk_true");
        if (!all) return std::nullopt;
        return k;
    }

    void pump() const {
        while (events_pending()) main_iteration_do(0);
    }
};

// What the work thread tells the calling one.
struct WorkState {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool done = false;
};

// Shows the notice until the work is done; just waits for that when no
// window can be shown.
void show_until_done(const std::string& caption, const std::string& message, WorkState& state) {
    const auto done = [&] {
        std::lock_guard lock(state.mutex);
        return state.done;
    };
    const auto wait_done = [&](std::chrono::milliseconds at_most) {
        std::unique_lock lock(state.mutex);
        return state.changed.wait_for(lock, at_most, [&] { return state.done; });
    };
    const auto toolkit = NoticeToolkit::load();
    if (!toolkit || done() || !gtk_ready()) {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return state.done; });
        return;
    }
    const auto& k = *toolkit;
    void* window = k.window_new(0);  // GTK_WINDOW_TOPLEVEL
    k.set_title(window, caption.c_str());
    k.set_border_width(window, 24);
    k.set_resizable(window, 0);
    k.set_deletable(window, 0);
    k.set_position(window, 1);  // GTK_WIN_POS_CENTER
    k.set_keep_above(window, 1);
    // Closing it would not stop the work: the window stays until then.
    k.signal_connect(window, "delete-event", reinterpret_cast<void (*)()>(k.gtk_true), nullptr, nullptr, 0);
    k.add(window, k.label_new(message.c_str()));
    k.show_all(window);
    // Polled: the toolkit's loop cannot wait on the work's condition too.
    do {
        k.pump();
    } while (!wait_done(std::chrono::milliseconds(20)));
    k.destroy(window);
    k.pump();
    // Waits until the display has taken the window down.
    k.flush();
}

}  // namespace

bool show_error_dialog(const std::string& caption, const std::string& message) {
    using DialogNew = void* (*)(void*, int, int, int, const char*, ...);
    using SetTitle = void (*)(void*, const char*);
    using Run = int (*)(void*);
    using Destroy = void (*)(void*);
    const auto dialog_new = gtk_function<DialogNew>("gtk_message_dialog_new");
    const auto set_title = gtk_function<SetTitle>("gtk_window_set_title");
    const auto run = gtk_function<Run>("gtk_dialog_run");
    const auto destroy = gtk_function<Destroy>("gtk_widget_destroy");
    if (!dialog_new || !set_title || !run || !destroy || !gtk_ready()) return false;
    // GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK.
    void* dialog = dialog_new(nullptr, 1, 3, 1, "%s", message.c_str());
    if (!dialog) return false;
    set_title(dialog, caption.c_str());
    run(dialog);
    destroy(dialog);
    return true;
}

void run_with_wait_notice(const std::string& caption, const std::string& message,
                          const std::function<void(const std::function<void()>& waiting)>& work) {
    WorkState state;
    std::exception_ptr failure;
    const std::function<void()> waiting = [&] {
        std::lock_guard lock(state.mutex);
        if (state.waiting) return;
        state.waiting = true;
        state.changed.notify_all();
    };
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                work(waiting);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(state.mutex);
            state.done = true;
            state.changed.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to spare: the work runs here, without a notice.
        work([] {});
        return;
    }
    bool shown = false;
    {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return state.waiting || state.done; });
        shown = !state.done;
    }
    if (shown) show_until_done(caption, message, state);
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace veldra::platform
