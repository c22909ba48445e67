#include "platform/dialog.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

#include "platform/descriptors.hpp"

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

// The notice process: shows the window once told to (a byte on `fd`) and
// takes it down when the pipe ends, then ends itself. Everything of the
// parent's but the pipe is closed first, so it holds none of its locks.
[[noreturn]] void notice_process(const std::string& caption, const std::string& message, int fd) {
    constexpr int kPipe = 3;
    if (fd != kPipe) {
        ::dup2(fd, kPipe);
    } else {
        ::fcntl(kPipe, F_SETFD, 0);
    }
    ::close_range(kPipe + 1, ~0U, 0);
    // Whatever the toolkit has to say is not the program's.
    if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    const auto read_byte = [&] {
        char byte = 0;
        ssize_t n;
        while ((n = ::read(kPipe, &byte, 1)) < 0 && errno == EINTR) {
        }
        return n == 1;
    };
    if (!read_byte()) ::_exit(0);
    const auto toolkit = NoticeToolkit::load();
    if (!toolkit || !gtk_ready()) {
        while (read_byte()) {
        }
        ::_exit(0);
    }
    const auto& k = *toolkit;
    void* window = k.window_new(0);  // GTK_WINDOW_TOPLEVEL
    k.set_title(window, caption.c_str());
    k.set_border_width(window, 24);
    k.set_resizable(window, 0);
    k.set_deletable(window, 0);
    k.set_position(window, 1);  // GTK_WIN_POS_CENTER
    k.set_keep_above(window, 1);
    // Closing it would not stop the wait: the window stays until then.
    k.signal_connect(window, "delete-event", reinterpret_cast<void (*)()>(k.gtk_true), nullptr, nullptr, 0);
    k.add(window, k.label_new(message.c_str()));
    k.show_all(window);
    // Polled: the toolkit's loop is not asked to watch the pipe.
    for (bool open = true; open;) {
        k.pump();
        pollfd look{kPipe, POLLIN, 0};
        if (::poll(&look, 1, 20) > 0) open = read_byte();
    }
    k.destroy(window);
    k.pump();
    // Waits until the display has taken the window down.
    k.flush();
    ::_exit(0);
}

// Waits for the notice process, which ends at once once its pipe has; one
// stuck on its display is not waited on for long.
void reap(pid_t child) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const pid_t got = ::waitpid(child, nullptr, WNOHANG);
        if (got == child || (got < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
    // Forked now, before the work starts a thread of its own, and shown only
    // when told: the toolkit never loads into this process, which may load
    // one of its own later.
    int ends[2] = {-1, -1};
    pid_t child = -1;
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        child = ::fork();
        if (child == 0) notice_process(caption, message, ends[0]);
        ::close(ends[0]);
        if (child < 0) ::close(ends[1]);
    }
    UniqueFd tell(child > 0 ? ends[1] : -1);
    bool told = false;
    const std::function<void()> waiting = [&] {
        if (told || !tell) return;
        told = true;
        const char byte = 'w';
        while (::write(tell.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    };
    std::exception_ptr failure;
    try {
        work(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    tell.reset();
    if (child > 0) reap(child);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace veldra::platform
