// The least a WebKitGTK program does before its page can talk to it: a window,
// one web view, one file: page that posts one message to native code. The
// start-up benchmark runs it beside the program to show what is WebKit's own
// time. On the message it creates the file named by its second argument.
//   minimal_webview <page.html> <marker file>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer marker) {
    if (FILE* f = std::fopen(static_cast<const char*>(marker), "w")) std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: minimal_webview <page.html> <marker file>\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::native", G_CALLBACK(on_message), argv[2]);
    webkit_user_content_manager_register_script_message_handler(content, "native");
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 920);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
