#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/files/fs.h"
#include "base/files/lz_extract.h"
#include "base/files/xfile.h"
#include "base/net-buffers/netbuf.h"
#include "common/config/locations.h"
#include "qml_lumvar/startup/resources.h"
#include "testing/support.h"

// A test whose resources and instance folder are folders of its own, with
// a writer of page files into them.
class page_folders : public testing::Test {
protected:
  void SetUp() override {
    lumvar_qml::set_resource_folder(resources.path());
    quor_lumvar::set_loc_instance(instance.path());
  }
  void TearDown() override {
    lumvar_qml::set_resource_folder("");
    quor_lumvar::set_loc_instance("");
  }

  // Writes content to path, making its folders.
  void put(const std::string& path, const std::string& content) {
    vexa::create_directory_tree(vexa::dirname(path), 0, nullptr);
    vexa::put_file(path, content);
  }

  // Our pages as the build packs them in folder, unpacked into the
  // resources.
  void unpack_page_archives(const std::string& folder) {
    for (const char* name : {"qml_lib.minitar", "qml_gui.minitar", "qml_branding.minitar"}) {
      std::string archive;
      vexa::get_file(archive, folder + "/" + name);
      vexa::extract_tar_files(resources.path(), netbuf::from_string(archive), nullptr, nullptr, "");
    }
  }

  vexa_testing::temp_folder resources;
  vexa_testing::temp_folder instance;
};
