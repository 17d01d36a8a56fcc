#pragma once

// Pages in views of the program, with the application object, the real
// plug-in host and state tree of the test process, and for each test a home
// folder, XDG folders and a fake "xdg-open" of its own first on PATH that
// records every argument vector it is started with.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <QQmlContext>
#include <QQmlExpression>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/files/fs.h"
#include "page_folders.h"
#include "page_world.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "testing/support.h"

namespace view_world {

// An environment variable set for the life of the object, then put back.
class scoped_env {
public:
  scoped_env(const char* name, const std::string& value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = std::make_unique<std::string>(before);
    ::setenv(name, value.c_str(), 1);
  }
  ~scoped_env() {
    if (before_)
      ::setenv(name_, before_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

private:
  const char* name_;
  std::unique_ptr<std::string> before_;
};

// Writes an executable shell script.
inline void put_script(const std::string& path, const std::string& body) {
  vexa::create_directory_tree(vexa::dirname(path), 0, nullptr);
  vexa::put_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0700);
}

// The argument vectors a recording script wrote into folder, one file per
// start (arguments ended by NUL bytes), in start order.
inline std::vector<std::vector<std::string>> recorded_calls(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  std::vector<std::vector<std::string>> calls;
  for (const std::string& name : names) {
    std::string bytes;
    vexa::get_file(bytes, folder + "/" + name);
    std::vector<std::string> arguments;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
      arguments.push_back(bytes.substr(start, end - start));
    calls.push_back(arguments);
  }
  return calls;
}

// The body of a script that records its arguments under folder: each start
// writes a file of its own and renames it into place when complete.
inline std::string recording_body(const std::string& folder) {
  return "mkdir -p '" + folder +
         "'\n"
         "f=$(mktemp '" + folder + "/.call.XXXXXX')\n"
         "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f\"\n"
         "n=0; while ! ln \"$f\" '" + folder + "'/$n 2>/dev/null; do n=$((n+1)); done\n"
         "rm -f \"$f\"\n";
}

class view_test : public page_folders {
protected:
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    ::mkdir(home_.file("runtime").c_str(), 0700);
    put_script(bin_.file("xdg-open"), recording_body(opened_folder()));
  }

  // A view whose page loaded (its root item is there, with either loading
  // path of the view); null when it did not within a minute.
  std::unique_ptr<QuorQuickView> loaded(const std::string& page, const std::string& state = "") {
    std::unique_ptr<QuorQuickView> view(new QuorQuickView(nullptr, false));
    if (!view->pageOpen(qt_utils::fromUtf8(page), qt_utils::fromUtf8(state))) return nullptr;
    if (!QTest::qWaitFor([&] { return view->rootObject() != nullptr; }, 60000)) return nullptr;
    return view;
  }

  // Writes the page file qml/<name> with body as the root item's content.
  std::string page(const std::string& name, const std::string& body) {
    put(resources.file("qml/" + name), "import QtQuick 2.15\nItem {\n" + body + "\n}\n");
    return "qml/" + name;
  }

  // What the expression gave in the view's page context, as JSON text;
  // "error" when the call failed.
  static std::string call(QuorQuickView& view, const std::string& expression) {
    QQmlExpression script(view.rootContext(), view.rootObject(),
                          QStringLiteral("JSON.stringify(%1)").arg(QString::fromStdString(expression)));
    const QVariant result = script.evaluate();
    if (script.hasError()) return "error";
    return result.toString().toStdString();
  }

  std::string opened_folder() const { return home_.file("opened"); }
  // What the fake opener was started with so far.
  std::vector<std::vector<std::string>> opened() const { return recorded_calls(opened_folder()); }
  // Waits until the fake opener was started count times; false after 30 s.
  bool opened_count_reaches(size_t count) const {
    return vexa_testing::eventually([&] { return opened().size() >= count; }, std::chrono::seconds(30));
  }

  vexa_testing::temp_folder home_;
  vexa_testing::temp_folder bin_;
  scoped_env home_env_{"HOME", home_.path()};
  scoped_env config_env_{"XDG_CONFIG_HOME", home_.file(".config")};
  scoped_env data_env_{"XDG_DATA_HOME", home_.file(".local/share")};
  scoped_env cache_env_{"XDG_CACHE_HOME", home_.file(".cache")};
  scoped_env runtime_env_{"XDG_RUNTIME_DIR", home_.file("runtime")};
  scoped_env path_env_{"PATH", bin_.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

}  // namespace view_world
