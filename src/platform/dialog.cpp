#include "platform/dialog.hpp"

#include <dlfcn.h>

namespace veldra::platform {

bool show_error_dialog(const std::string& caption, const std::string& message) {
    void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!gtk) return false;
    using InitCheck = int (*)(int*, char***);
    using DialogNew = void* (*)(void*, int, int, int, const char*, ...);
    using SetTitle = void (*)(void*, const char*);
    using Run = int (*)(void*);
    using Destroy = void (*)(void*);
    auto init_check = reinterpret_cast<InitCheck>(::dlsym(gtk, "gtk_init_check"));
    auto dialog_new = reinterpret_cast<DialogNew>(::dlsym(gtk, "gtk_message_dialog_new"));
    auto set_title = reinterpret_cast<SetTitle>(::dlsym(gtk, "gtk_window_set_title"));
    auto run = reinterpret_cast<Run>(::dlsym(gtk, "gtk_dialog_run"));
    auto destroy = reinterpret_cast<Destroy>(::dlsym(gtk, "gtk_widget_destroy"));
    if (!init_check || !dialog_new || !set_title || !run || !destroy) return false;
    int argc = 0;
    char** argv = nullptr;
    if (!init_check(&argc, &argv)) return false;
    // GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK.
    void* dialog = dialog_new(nullptr, 1, 3, 1, "%s", message.c_str());
    if (!dialog) return false;
    set_title(dialog, caption.c_str());
    run(dialog);
    destroy(dialog);
    // The library stays loaded: GTK cannot be unloaded safely.
    return true;
}

}  // namespace veldra::platform
