// File and message dialogs, answered as a musician would.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "apps/desktop/shell/tests/support/support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

namespace {

// The open dialog of the given GTK type, once it is on screen.
GtkWidget* wait_for_dialog(GType type) {
  GtkWidget* found = nullptr;
  // The result of the wait is not needed: if no such dialog turns up, found stays null, and the
  // callers assert on that.
  pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    // There is no break, so the last match in the list wins if several dialogs of the type are
    // visible. GTK gives the list to the caller but adds no references to the windows in it, so
    // just the list is freed.
    for (GList* w = all; w; w = w->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        found = GTK_WIDGET(w->data);
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

}  // namespace

// The labels of the dialog's buttons that decline and accept.
std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> out;
  for (const int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    out.emplace_back(button && GTK_IS_BUTTON(button) ? gtk_button_get_label(GTK_BUTTON(button)) : "<none>");
  }
  return out;
}

TEST(ShellDialogsOnDisplay, MessageDialogsAnswerWhetherTheMusicianAccepted) {
  ShellUnderTest t;
  t.open(test_window("main"));
  MessageDialog remove;
  remove.title = "Remove song";
  remove.text = "Remove \"Intro\" from the setlist?";
  remove.kind = MessageKind::Question;
  remove.buttons = MessageButtons::YesNo;
  MessageDialog close;
  close.title = "Unsaved changes";
  close.text = "Changes to Saturday could not be saved: the disk is full. Close anyway?";
  close.kind = MessageKind::Warning;
  close.buttons = MessageButtons::OkCancel;
  close.accept = "_Close anyway";
  close.decline = "_Keep open";
  // The table points at the two dialogs above instead of copying them, so they must live as long
  // as the loop.
  const struct {
    const MessageDialog* dialog;
    int response;
    bool accepted;
  } cases[] = {
      {&remove, GTK_RESPONSE_YES, true},
      {&remove, GTK_RESPONSE_NO, false},
      {&close, GTK_RESPONSE_OK, true},
      {&close, GTK_RESPONSE_CANCEL, false},
      {&close, GTK_RESPONSE_DELETE_EVENT, false},  // Escape, or the dialog's own close button
  };
  // Answers of all the dialogs in this test pile up here. Each step therefore looks at the growth
  // by one and at the last entry, not at the total.
  std::vector<bool> answers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialog->title + " " + std::to_string(c.response));
    // The call returns while the dialog is still open. The answer comes later through the
    // callback, which is why the test can go on to find the dialog and press its buttons.
    t.shell->show_message(*c.dialog, [&](bool accepted) { answers.push_back(accepted); });
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    // g_object_get hands out a copy of the text that has to be freed. The title read below belongs
    // to the window and must not be.
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_EQ(std::string(text), c.dialog->text);
    g_free(text);
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))), c.dialog->title);
    // The question dialog leaves its labels empty, so this check runs just for the one with labels
    // of its own.
    if (!c.dialog->accept.empty()) {
      EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"_Keep open", "_Close anyway"}));
    }
    // Taken before the response, because GTK emits the response signal inside gtk_dialog_response
    // and the callback may have run by the time it returns.
    const auto before = answers.size();
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(pump_until([&] { return answers.size() == before + 1; }));
    EXPECT_EQ(answers.back(), c.accepted);
  }
  // A dialog whose window goes never answers yes.
  t.shell->show_message({"Note", "The song was saved.", MessageKind::Info, MessageButtons::Ok, "", ""},
                        [&](bool accepted) { answers.push_back(accepted); });
  // The dialog has to be on screen before its window is destroyed, or the test would not cover a
  // dialog that was open.
  ASSERT_NE(wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG), nullptr);
  const auto before = answers.size();
  ASSERT_TRUE(t.shell->destroy_window("main"));
  // Nobody pressed a button, yet the callback still runs once, so code waiting for the answer is
  // not left hanging.
  ASSERT_TRUE(pump_until([&] { return answers.size() == before + 1; }));
  EXPECT_FALSE(answers.back());
}

TEST(ShellDialogsOnDisplay, FileDialogsAnswerTheChosenPathsOrNothing) {
  teska_testing::TempDir dir;
  std::ofstream(dir / "intro.wav") << "RIFF";
  std::ofstream(dir / "notes.txt") << "x";
  ShellUnderTest t;
  t.open(test_window("main"));

  // An unset value means the callback has not run yet. That differs from an empty list, which is
  // the answer of a cancelled dialog.
  std::optional<std::vector<std::filesystem::path>> opened;
  OpenFileDialog open{"Add audio", {{"Audio files", {"*.wav", "*.flac"}}}, true, false, dir.path()};
  t.shell->choose_files(open, [&](std::vector<std::filesystem::path> paths) { opened = std::move(paths); });
  GtkWidget* chooser = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Add audio");
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), (dir / "intro.wav").c_str());
  // The chooser reads its folder in the background, so the selection may take effect only after
  // the main loop has run for a while. Accepting before that could answer without the file. Each
  // pass gets its own copy of the name and frees it.
  ASSERT_TRUE(pump_until([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    bool selected = name != nullptr;
    g_free(name);
    return selected;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return opened.has_value(); }));
  EXPECT_EQ(*opened, (std::vector<std::filesystem::path>{dir / "intro.wav"}));

  // Without this the wait below would end at once on the answer of the first dialog.
  opened.reset();
  t.shell->choose_files(open, [&](std::vector<std::filesystem::path> paths) { opened = std::move(paths); });
  chooser = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] { return opened.has_value(); }));
  EXPECT_TRUE(opened->empty()) << "a cancelled dialog chooses nothing";

  // Two layers: the outer one tells that the callback ran, the inner one whether a path was
  // chosen. Hence the two checks and the double dereference below.
  std::optional<std::optional<std::filesystem::path>> saved;
  t.shell->choose_save_path({"Export setlist", "Friday.teska", {}, dir.path()},
                            [&](std::optional<std::filesystem::path> path) { saved = std::move(path); });
  chooser = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  // The answer is made of the current folder and the proposed name, so the dialog is accepted only
  // once the chooser stands in the wanted folder.
  ASSERT_TRUE(pump_until([&] {
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    bool ready = folder && dir.path() == folder;
    g_free(folder);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return saved.has_value(); }));
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ(**saved, dir / "Friday.teska");
}
