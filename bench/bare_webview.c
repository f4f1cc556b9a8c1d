/* Bare GTK 3 + WebKitGTK program for comparison with the program's start-up:
 * one 800x600 window with a web view loading the URL given on the command
 * line, with the settings of ours that change what start-up costs: software
 * rendering (hardware acceleration policy NEVER), a user agent and a main-frame
 * user script run at document start. On load-finished it prints
 * "load-finished <seconds since the epoch>" to standard output.
 *
 * Built by bench/startup.py:
 *   cc bare_webview.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
 *
 * Usage: bare_webview [--user-agent UA] [--script FILE] [--devtools] URL */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Stands in for our page script when none is given: same injection point,
 * next to no work. */
static const char DEFAULT_SCRIPT[] = "window.__bareInit = true;";

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    printf("load-finished %.6f\n", g_get_real_time() / 1e6);
    fflush(stdout);
}

static int usage(const char *name) {
    fprintf(stderr, "usage: %s [--user-agent UA] [--script FILE] [--devtools] URL\n", name);
    return 2;
}

int main(int argc, char **argv) {
    const char *user_agent = NULL;
    const char *script_path = NULL;
    const char *url = NULL;
    gboolean devtools = FALSE;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--user-agent") == 0 && i + 1 < argc)
            user_agent = argv[++i];
        else if (strcmp(argv[i], "--script") == 0 && i + 1 < argc)
            script_path = argv[++i];
        else if (strcmp(argv[i], "--devtools") == 0)
            devtools = TRUE;
        else if (argv[i][0] != '-' && url == NULL)
            url = argv[i];
        else
            return usage(argv[0]);
    }
    if (url == NULL)
        return usage(argv[0]);

    gchar *script = NULL;
    if (script_path != NULL && !g_file_get_contents(script_path, &script, NULL, NULL)) {
        fprintf(stderr, "cannot read %s\n", script_path);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    WebKitUserScript *user_script =
        webkit_user_script_new(script ? script : DEFAULT_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_free(script);

    WebKitSettings *settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, devtools);
    if (user_agent != NULL)
        webkit_settings_set_user_agent(settings, user_agent);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget *view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, NULL));
    g_object_unref(settings);
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
