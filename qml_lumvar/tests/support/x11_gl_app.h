#pragma once

#include <QGuiApplication>

#include <cstdlib>
#include <string>

#include "x11_testing/x_servers.h"

namespace x11_gl_app {

// Starts the test program's GUI application on an X display of its own,
// drawing with OpenGL through Mesa. The basic render loop draws on the GUI
// thread; QSG_RENDER_LOOP=threaded set from outside gives a render thread.
// Once per process, from a test environment's set-up.
inline void start(const char* program, const char* screen = "640x480x24") {
  x11_testing::program_display(screen);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("QT_QUICK_BACKEND");
  setenv("QSG_RENDER_LOOP", "basic", 0);
  // Qt keeps argc and argv for the application's life.
  static std::string name;
  static int argc = 1;
  static char* argv[2] = {nullptr, nullptr};
  name = program;
  argv[0] = name.data();
  new QGuiApplication(argc, argv);
}

}  // namespace x11_gl_app
