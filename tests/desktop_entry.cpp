// Loads a menu entry as the desktop does (GLib's own reading of the file) and
// prints the program it starts, its command line split as GLib splits it at
// launch, so the install check sees what a menu would run. Exit status 1:
// GLib refuses the entry (it does so too when the program is not there).
//   desktop_entry <file.desktop>

#include <gio/gdesktopappinfo.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop_entry <file.desktop>\n");
        return 2;
    }
    GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(argv[1]);
    if (!entry) {
        std::fprintf(stderr, "GLib does not load %s\n", argv[1]);
        return 1;
    }
    gchar** words = nullptr;
    GError* error = nullptr;
    const char* command = g_app_info_get_commandline(G_APP_INFO(entry));
    const bool split = g_shell_parse_argv(command, nullptr, &words, &error);
    if (split) std::printf("%s", words[0]);
    else std::fprintf(stderr, "%s\n", error->message);
    g_strfreev(words);
    g_clear_error(&error);
    g_object_unref(entry);
    return split ? 0 : 1;
}
