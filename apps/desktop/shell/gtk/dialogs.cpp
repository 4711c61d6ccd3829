// File and message dialogs, over the main window. GtkFileChooserNative uses the desktop's own
// chooser (the portal) where there is one, and GTK's dialog otherwise.
#include <string>
#include <utility>

#include "desktop/shell/gtk/gtk_shell.hpp"

namespace kiv_desktop::shell::gtk {

namespace {

// Carries the caller's callback through GTK's untyped data pointer. Whoever gets the pointer back
// wraps it in a unique_ptr, or leaves it to the dialog that owns it.
template <class Done>
struct Pending {
  Done done;
};

// Each filter becomes one entry in the chooser's list and matches a file when one of its patterns
// does. An empty list leaves the chooser without filters.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

void set_folder(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& folder) {
  if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
}

using OpenDone = std::function<void(std::vector<std::filesystem::path>)>;
using SaveDone = std::function<void(std::optional<std::filesystem::path>)>;
using MessageDone = std::function<void(bool)>;

// Ends an open dialog: takes back the callback, collects the paths and calls it once. Cancelling
// or closing the dialog gives an empty list, so the caller hears of that too.
void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<OpenDone>> pending(static_cast<Pending<OpenDone>*>(data));
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) chosen.emplace_back(static_cast<const char*>(f->data));
    // The list and the names in it belong to the caller; the paths above are copies.
    g_slist_free_full(files, g_free);
  }
  // Gives up the reference from choose_files before the callback runs, so that a callback opening
  // another dialog does not find this one still held.
  g_object_unref(dialog);
  // An exception must not travel through GTK's C code, so it ends here.
  try {
    if (pending->done) pending->done(std::move(chosen));
  } catch (...) {
  }
}

// The same course as on_open_response, with a single path; no path means the user declined or the
// chooser had no local name to give.
void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending<SaveDone>> pending(static_cast<Pending<SaveDone>*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(dialog);
  try {
    if (pending->done) pending->done(std::move(chosen));
  } catch (...) {
  }
}

// The name under which a message dialog keeps its pending callback. on_message_response and
// release_message_done share that callback, and it must run once whichever of them comes first.
constexpr const char* message_done_key = "teska-message-done";

// A message dialog can also go without an answer (its parent closed): that counts as declined.
void on_message_response(GtkDialog* dialog, gint response, gpointer) {
  auto* pending = static_cast<Pending<MessageDone>*>(g_object_get_data(G_OBJECT(dialog), message_done_key));
  // Taken out before the dialog is destroyed, since destroying it can free the Pending.
  MessageDone done = pending ? std::move(pending->done) : nullptr;
  // A moved-from function may still hold something. Clearing it makes release_message_done see
  // that the answer was given, and not report a second one, declined.
  if (pending) pending->done = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  try {
    // The stock buttons and the caller's own words end in the same response codes; whatever is
    // neither OK nor Yes, closing the dialog included, counts as declined.
    if (done) done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  } catch (...) {
  }
}

// Runs when the dialog lets go of its data. A callback still present then means no response ever
// came, and it is told false.
void release_message_done(gpointer data) {
  std::unique_ptr<Pending<MessageDone>> pending(static_cast<Pending<MessageDone>*>(data));
  try {
    if (pending->done) pending->done(false);
  } catch (...) {
  }
}

}  // namespace

// Returns at once; the answer comes later through on_open_response. The dialog's reference and the
// Pending made here are both released there.
void GtkShell::choose_files(const OpenFileDialog& request, OpenDone done) {
  auto action = request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // Null labels leave the words on the buttons to GTK.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), parent_for_dialogs(), action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  // The answer is made of file system paths, which a remote location may not have.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, request.filters);
  set_folder(chooser, request.folder);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), new Pending<OpenDone>{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkShell::choose_save_path(const SaveFileDialog& request, SaveDone done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), parent_for_dialogs(),
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // The user confirms before a file is replaced, so the path handed to the callback may name one
  // that exists.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, request.filters);
  set_folder(chooser, request.folder);
  // Sets the name typed in the dialog, which need not exist yet; the folder is set apart from it.
  if (!request.name.empty()) gtk_file_chooser_set_current_name(chooser, request.name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), new Pending<SaveDone>{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Shows the message without waiting. The callback gets true for OK or Yes, and false for
// everything else, including a dialog destroyed unanswered.
void GtkShell::show_message(const MessageDialog& request, MessageDone done) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  switch (request.kind) {
    case MessageKind::Info:
      type = GTK_MESSAGE_INFO;
      break;
    case MessageKind::Warning:
      type = GTK_MESSAGE_WARNING;
      break;
    case MessageKind::Error:
      type = GTK_MESSAGE_ERROR;
      break;
    case MessageKind::Question:
      type = GTK_MESSAGE_QUESTION;
      break;
  }
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  // The caller's own words replace the stock buttons when both are given for an OK/Cancel
  // question; with one of them missing, the stock pair is used.
  const bool own_words =
      request.buttons == MessageButtons::OkCancel && !request.accept.empty() && !request.decline.empty();
  switch (request.buttons) {
    case MessageButtons::Ok:
      buttons = GTK_BUTTONS_OK;
      break;
    case MessageButtons::OkCancel:
      buttons = GTK_BUTTONS_OK_CANCEL;
      break;
    case MessageButtons::YesNo:
      buttons = GTK_BUTTONS_YES_NO;
      break;
  }
  // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
  // format. With the caller's own words no stock buttons are made, as they would stand beside the
  // others.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent_for_dialogs(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type, own_words ? GTK_BUTTONS_NONE : buttons, "%s", request.text.c_str());
  if (own_words) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.decline.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.accept.c_str(), GTK_RESPONSE_OK);
    // The Enter key declines, so a question worded by the caller is not accepted by accident.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // The dialog owns the Pending from here on. It is attached before the dialog is shown, so every
  // way the dialog can end finds it.
  g_object_set_data_full(G_OBJECT(dialog), message_done_key, new Pending<MessageDone>{std::move(done)},
                         release_message_done);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), nullptr);
  gtk_widget_show(dialog);
  // In front and with the keyboard, over a window that may have been behind others.
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace kiv_desktop::shell::gtk
