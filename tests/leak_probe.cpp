// A leak of our own made inside GLib's main loop, as every window callback of
// the program runs: the leak checker, with the project's suppressions in
// force, must still report both blocks with this file in their stacks.
// Built only in a leak-checking build; the test reads the report.

#include <glib.h>

#include <cstdlib>
#include <cstring>

namespace {

// Stores through a volatile pointer keep the compiler from dropping the blocks.
void* volatile last_block = nullptr;

gboolean leak_a_plain_block(gpointer) {
    auto* block = static_cast<char*>(std::malloc(48));
    std::strcpy(block, "leaked by malloc");
    last_block = block;
    last_block = nullptr;
    return G_SOURCE_REMOVE;
}

gboolean leak_a_glib_string(gpointer) {
    last_block = g_strdup("leaked by g_strdup");
    last_block = nullptr;
    return G_SOURCE_REMOVE;
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_idle_add(leak_a_plain_block, nullptr);
    g_idle_add(leak_a_glib_string, nullptr);
    g_idle_add(quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
