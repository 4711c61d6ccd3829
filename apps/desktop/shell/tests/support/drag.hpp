// Files dragged as a file manager drags them: a real drag source in a window of its own, and the
// pointer driven through the X server's test extension.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kiv_desktop::shell::testing {

// The pointer through XTest (xtest.cpp: X11's names clash with the test framework's).
void fake_pointer_motion(int x, int y);
void fake_pointer_button(bool down);

// A window offering the given files for dragging, at (x, y), 200 x 200. Shown once constructed.
class FileSource {
 public:
  FileSource(std::vector<std::string> uris, int x, int y);
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool dragging = false;
  bool pressed = false;
  bool shown = false;

 private:
  std::vector<std::string> uris_;
  GtkWidget* window_ = nullptr;
};

// The pointer, its button released when it comes and when it goes.
struct Pointer {
  Pointer() { fake_pointer_button(false); }
  // The X server keeps a pressed button across processes: never leave one pressed.
  ~Pointer() { fake_pointer_button(false); }
  void move(int to_x, int to_y) { fake_pointer_motion(to_x, to_y); }
  void button(bool down) { fake_pointer_button(down); }
  // Presses in the source and moves past GTK's drag threshold until the drag has begun.
  bool start_drag(FileSource& source, int at_x, int at_y);
  // Moves towards (to_x, to_y), a step at a time, until `arrived` holds.
  bool move_until(int to_x, int to_y, const std::function<bool()>& arrived);
};

// The file's "file://" address.
std::string uri_of(const std::filesystem::path& p);

}  // namespace kiv_desktop::shell::testing
