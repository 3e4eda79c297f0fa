#pragma once
#include <string>

namespace shell {

// A window of the application; our application has one, labelled "main".
struct Window {
  std::string label;
};

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Resized,
  Moved,
  ThemeChanged,
};

struct WindowEvent {
  WindowEventKind kind;
};

}  // namespace shell
