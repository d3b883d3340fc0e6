// Native dialogs for the page: open and save file choosers, and message boxes. Each shows
// without blocking the loop and answers the page when the user closes it.

#include <memory>

#include "shell/gtk/shell_state.hpp"
#include "shell/gtk/test_hooks.hpp"

namespace shell::gtk {

namespace {

std::string text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const Json& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
      for (const Json& e : *ext)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

void set_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (save) {
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* base = g_path_get_basename(path.c_str());
    if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
  } else {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

// A chooser with no folder opens on its recent files, where GTK hides the path header and
// reveals it with an animation once a path is typed: keys that come before the first frame of
// that animation reach a location entry that is not realized yet (Gtk-CRITICAL lines, and the
// entry's completion runs without its model). Starting in the home folder keeps the header
// shown, so a typed path goes straight into a live entry.
void start_in_a_folder(GtkFileChooser* chooser) {
  if (GFile* folder = gtk_file_chooser_get_current_folder_file(chooser)) {
    g_object_unref(folder);
    return;
  }
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
}

struct ChooserCall {
  Responder responder;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* f = files; f; f = f->next) paths.push_back(static_cast<const char*>(f->data));
    g_slist_free_full(files, g_free);
    if (call->multiple)
      answer = paths;
    else if (!paths.empty())
      answer = paths.front();
  }
  call->responder.resolve(std::move(answer));
  g_object_unref(dialog);
}

void show_chooser(GtkFileChooserAction action, const Json& options, Responder responder) {
  ShellState* s = current();
  const std::string title = text_option(options, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), s ? s->window : nullptr, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const bool multiple = !save && flag_option(options, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, options);
  set_default_path(chooser, text_option(options, "defaultPath"), save);
  start_in_a_folder(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response),
                   (new ChooserCall{std::move(responder), multiple}));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void open_dialog(const Json& options, Responder responder) {
#ifdef BRIM_E2E_HOOKS
  if (auto scripted = test_hooks::open_dialog_answer(options))
    return responder.resolve(std::move(*scripted));
#endif
  show_chooser(flag_option(options, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN,
               options, std::move(responder));
}

void save_dialog(const Json& options, Responder responder) {
  show_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, options, std::move(responder));
}

// A message box answers null; ask and confirm answer whether the user agreed.
void message_dialog(const Json& args, GtkButtonsType buttons, Responder responder) {
  ShellState* s = current();
  const std::string message = text_option(args, "message");
  std::string title = text_option(args, "title");
  if (title.empty() && s) title = gtk_window_get_title(s->window);
  GtkWidget* dialog = gtk_message_dialog_new(
      s ? s->window : nullptr, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      buttons == GTK_BUTTONS_OK ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, buttons, "%s",
      message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  struct Call {
    Responder responder;
    GtkButtonsType buttons;
  };
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Call> call(static_cast<Call*>(data));
                     if (call->buttons == GTK_BUTTONS_OK)
                       call->responder.resolve(nullptr);
                     else
                       call->responder.resolve(response == GTK_RESPONSE_YES ||
                                               response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   (new Call{std::move(responder), buttons}));
  gtk_widget_show(dialog);
}

}  // namespace shell::gtk
