// File and message dialogs, answered as a musician would.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/shell/tests/support/support.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

namespace {

// The open dialog of the given GTK type, once it is on screen.
GtkWidget* wait_for_dialog(GType type) {
  GtkWidget* found = nullptr;
  pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        found = GTK_WIDGET(w->data);
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

}  // namespace

TEST(ShellDialogsOnDisplay, MessageDialogsAnswerWhetherTheMusicianAccepted) {
  ShellUnderTest t;
  t.open(test_window("main"));
  std::vector<bool> answers;
  for (auto [response, expected] : {std::pair{GTK_RESPONSE_YES, true}, std::pair{GTK_RESPONSE_NO, false}}) {
    t.shell->show_message(
        {"Remove song", "Remove \"Intro\" from the setlist?", MessageKind::Question, MessageButtons::YesNo},
        [&](bool accepted) { answers.push_back(accepted); });
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Remove \"Intro\" from the setlist?");
    g_free(text);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Remove song");
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    ASSERT_TRUE(pump_until([&] { return answers.size() == (expected ? 1u : 2u); }));
    EXPECT_EQ(answers.back(), expected);
  }
  // A dialog whose window goes never answers yes.
  t.shell->show_message({"Note", "The song was saved.", MessageKind::Info, MessageButtons::Ok},
                        [&](bool accepted) { answers.push_back(accepted); });
  ASSERT_NE(wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG), nullptr);
  ASSERT_TRUE(t.shell->destroy_window("main"));
  ASSERT_TRUE(pump_until([&] { return answers.size() == 3u; }));
  EXPECT_FALSE(answers.back());
}

TEST(ShellDialogsOnDisplay, FileDialogsAnswerTheChosenPathsOrNothing) {
  teska_testing::TempDir dir;
  std::ofstream(dir / "intro.wav") << "RIFF";
  std::ofstream(dir / "notes.txt") << "x";
  ShellUnderTest t;
  t.open(test_window("main"));

  std::optional<std::vector<std::filesystem::path>> opened;
  OpenFileDialog open{"Add audio", {{"Audio files", {"*.wav", "*.flac"}}}, true, false, dir.path()};
  t.shell->choose_files(open, [&](std::vector<std::filesystem::path> paths) { opened = std::move(paths); });
  GtkWidget* chooser = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Add audio");
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), (dir / "intro.wav").c_str());
  ASSERT_TRUE(pump_until([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    bool selected = name != nullptr;
    g_free(name);
    return selected;
  }));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return opened.has_value(); }));
  EXPECT_EQ(*opened, (std::vector<std::filesystem::path>{dir / "intro.wav"}));

  opened.reset();
  t.shell->choose_files(open, [&](std::vector<std::filesystem::path> paths) { opened = std::move(paths); });
  chooser = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] { return opened.has_value(); }));
  EXPECT_TRUE(opened->empty()) << "a cancelled dialog chooses nothing";

  std::optional<std::optional<std::filesystem::path>> saved;
  t.shell->choose_save_path({"Export setlist", "Friday.teska", {}, dir.path()},
                            [&](std::optional<std::filesystem::path> path) { saved = std::move(path); });
  chooser = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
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
