/* Bare WebKitGTK program for comparison with the page-call channel: a page
 * sends script messages that the native side answers at once through the
 * engine's own reply, doing the same work as get_exe_dir. The page's figures
 * are printed to standard output as one JSON line, then the program exits.
 *
 * Built by bench/page_call_roundtrip.py:
 *   cc page_call_baseline.c $(pkg-config --cflags --libs webkit2gtk-4.1) */
#include <gtk/gtk.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static gboolean on_call(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                        gpointer data) {
    (void)manager;
    (void)value;
    (void)data;
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n < 0 ? 0 : n] = '\0';
    JSCContext *context = jsc_value_get_context(value);
    JSCValue *answer = jsc_value_new_string(context, dirname(path));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static void on_done(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
    (void)manager;
    (void)data;
    char *text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    printf("%s\n", text);
    fflush(stdout);
    g_free(text);
    gtk_main_quit();
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PAGE.html\n", argv[0]);
        return 2;
    }
    gchar *html = NULL;
    if (!g_file_get_contents(argv[1], &html, NULL, NULL)) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-with-reply-received::call", G_CALLBACK(on_call), NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "call", NULL);
    g_signal_connect(manager, "script-message-received::done", G_CALLBACK(on_done), NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "done");

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "http://127.0.0.1/");
    gtk_main();
    g_free(html);
    return 0;
}
