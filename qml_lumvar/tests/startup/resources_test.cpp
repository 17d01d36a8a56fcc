#include "qml_lumvar/startup/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/json/json.h"
#include "base/text/url.h"
#include "common/config/configuration.h"
#include "qml_lumvar/startup/start_calls.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

const char k_svg_flag[] = "2022-05-03 QUORLUMVAR-5868 load svg instead of png";

size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// A resource folder of the test's own, and a config view that no other
// test of the process writes to.
class resources : public testing::Test {
protected:
  void SetUp() override {
    lumvar_qml::set_resource_folder(root.path());
    config = quor_lumvar::configuration_simple(std::string("resources_test.") +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { lumvar_qml::set_resource_folder(""); }

  // Writes a resource file, making its folders.
  std::string put(const std::string& relative, const std::string& content) {
    const std::string path = root.file(relative);
    vexa::create_directory_tree(vexa::dirname(path), 0, nullptr);
    vexa::put_file(path, content);
    return path;
  }
  std::string text_at(const std::string& path) {
    return config->get(path);
  }
  bool has(const std::string& path) {
    quorjson::element value;
    return config->get_value(path, value);
  }
  static std::string file_url(const std::string& path) {
    return vexa::url::from_local_path(path).as_string(vexa::urlencode_unreserved);
  }

  vexa_testing::temp_folder root;
  vexa::refc_obj<quor_lumvar::configuration_i> config;
};

TEST_F(resources, a_path_joins_the_resource_folder_folder_and_name_whether_or_not_the_file_exists) {
  EXPECT_EQ(lumvar_qml::get_resource_path("conf_static", "schema.txt"), root.path() + "/conf_static/schema.txt");
  EXPECT_EQ(lumvar_qml::get_resource_path("", "qml_gui.minitar"), root.path() + "/qml_gui.minitar");
  EXPECT_EQ(lumvar_qml::get_resource_path("qml/branding", "branding.ini"), root.path() + "/qml/branding/branding.ini");

  lumvar_qml::set_resource_folder("");
  EXPECT_EQ(lumvar_qml::get_resource_path("qml", "missing.qml"), vexa::dirname(vexa::get_exe_path()) + "/qml/missing.qml");
}

TEST_F(resources, the_scheme_keeps_five_to_sixteen_letters_in_lower_case_and_else_is_the_standard_name) {
  struct Case {
    const char* name;
    bool file;
    std::string content;
    std::string scheme;
    bool invalid;
  };
  const Case cases[] = {
      {"mixed case, hyphen, digit, line end", true, "Acme-Remote7\n", "acmeremote", false},
      {"two letters and a digit", true, "ab1", "quorlumvar", true},
      {"four letters", true, "abcd", "quorlumvar", true},
      {"five letters", true, "abcde", "abcde", false},
      {"sixteen letters", true, "abcdefghijklmnop", "abcdefghijklmnop", false},
      {"seventeen letters", true, "abcdefghijklmnopq", "quorlumvar", true},
      {"empty file", true, "", "quorlumvar", false},
      {"missing file", false, "", "quorlumvar", false},
      {"bytes that are no letters", true, std::string("\0\xff\xc3\xa4 12\r\n", 8), "quorlumvar", true},
      {"letters among binary bytes", true, std::string("\x01Sup\xc3\xa4port\0Me", 13), "supportme", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root.file("conf_static/schema.txt");
    if (c.file) {
      put("conf_static/schema.txt", c.content);
    } else if (vexa::file_exists(path)) {
      vexa::delete_file(path);
    }
    vexa_testing::log_catcher log({"customization: "});
    EXPECT_EQ(lumvar_qml::read_quorlumvar_schema(), c.scheme);
    const std::string read = c.content.empty() ? "quorlumvar" : c.content;
    EXPECT_EQ(log.lines.size(), c.invalid ? 2u : 1u);
    EXPECT_EQ(count_lines(log.lines, "customization: invalid schema"), c.invalid ? 1u : 0u);
    EXPECT_EQ(log.lines.at(0), "customization: schema: " + read);
  }
}

// In a process of its own, whose first call of the scheme is this one:
// prints the scheme as two calls see it, the file changed between them,
// and the installer argument made with it.
[[noreturn]] void first_scheme_kept() {
  const auto put = [](const std::string& path, const std::string& content) {
    vexa::create_directory_tree(vexa::dirname(path), 0, nullptr);
    vexa::put_file(path, content);
  };
  const std::string root = lumvar_qml::get_resource_path("", "");
  put(root + "conf_static/schema.txt", "FirstScheme\n");
  put(root + "conf_static/installer.txt", "AppName=Acme+Help&DefaultDirName=%2Fopt%2Facme");
  const std::string url_prefix = lumvar_qml::get_quorlumvar_schema("://");
  put(root + "conf_static/schema.txt", "otherscheme");
  const std::string setting = lumvar_qml::get_quorlumvar_schema("::Gui");
  std::vector<std::string> args{"quorlumvar", "--setup"};
  lumvar_qml::get_quorlumvar_installer(args);
  std::fprintf(stderr, "[%s] [%s] [%s]\n", url_prefix.c_str(), setting.c_str(), args.back().c_str());
  std::exit(0);
}

TEST_F(resources, the_scheme_read_at_the_first_call_is_kept_for_the_process) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process of its own, whose first call is this one.
  EXPECT_EXIT(first_scheme_kept(), testing::ExitedWithCode(0),
              "\\[firstscheme://\\] \\[firstscheme::Gui\\] "
              "\\[/Branding=AppName=Acme\\+Help&DefaultDirName=%2fopt%2facme&Schema=firstscheme\\]");
}

TEST_F(resources, the_installer_is_branded_only_by_a_name_folder_and_scheme_of_its_own) {
  const std::string recommended = lumvar::recomended_install_path();
  const std::string inside = vexa::urlencode(recommended + "/x", vexa::urlencode_unreserved, true);
  struct Case {
    const char* name;
    std::string text;
    std::string scheme;
    std::string argument;
  };
  const Case cases[] = {
      {"branded, further pairs kept", "AppName=Acme+Help&DefaultDirName=%2Fopt%2Facme&Extra=1", "acmehelp",
       "/Branding=AppName=Acme+Help&DefaultDirName=%2fopt%2facme&Extra=1&Schema=acmehelp"},
      {"the product's own name", "AppName=Quor+Lumvar&DefaultDirName=%2Fopt%2Facme", "acmehelp", ""},
      {"no name", "DefaultDirName=%2Fopt%2Facme", "acmehelp", ""},
      {"empty name", "AppName=&DefaultDirName=%2Fopt%2Facme", "acmehelp", ""},
      {"no folder", "AppName=Acme", "acmehelp", ""},
      {"folder inside the recommended path", "AppName=Acme&DefaultDirName=" + inside, "acmehelp", ""},
      {"the standard scheme", "AppName=Acme&DefaultDirName=%2Fopt%2Facme", "quorlumvar", ""},
      {"a pair without key is dropped", "=lost&AppName=Acme&DefaultDirName=%2Fopt", "acmehelp",
       "/Branding=AppName=Acme&DefaultDirName=%2fopt&Schema=acmehelp"},
      {"a Schema of the file is replaced", "AppName=Acme&DefaultDirName=%2Fopt&Schema=evil", "acmehelp",
       "/Branding=AppName=Acme&DefaultDirName=%2fopt&Schema=acmehelp"},
      {"garbage", std::string("\x01%%zz&&==\xff", 10), "acmehelp", ""},
      {"empty", "", "acmehelp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"customization: "});
    EXPECT_EQ(lumvar_qml::installer_branding_argument(c.text, c.scheme), c.argument);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].rfind("customization: in: ", 0), 0u);
    if (c.argument.empty()) {
      EXPECT_EQ(log.lines[1], "customization: out: ");
    }
  }
}

TEST_F(resources, the_installer_file_missing_appends_nothing) {
  std::vector<std::string> args{"quorlumvar", "--setup"};
  lumvar_qml::get_quorlumvar_installer(args);
  EXPECT_EQ(args, (std::vector<std::string>{"quorlumvar", "--setup"}));
}

TEST_F(resources, customization_settings_come_from_the_first_file_present) {
  struct Case {
    const char* name;
    std::optional<std::string> customer;  // conf_static/customization.ini
    std::optional<std::string> branding;  // qml/branding/branding.ini
    std::string conf_ini;                 // relative; empty: nothing published
    std::string colors;
    std::string templates;  // empty: not published
  };
  const std::string both = "[Colors]\nbase=#112233\naccent = red \n[Templates]\ntitle=%1% help\n[Other]\nx=1\n";
  const std::string other = "[Colors]\nfrom=branding\n";
  const Case cases[] = {
      {"customer file preferred", both, other, "conf_static/customization.ini",
       R"({"accent":"red","base":"#112233"})", R"({"title":"%1% help"})"},
      {"branding file as fallback", std::nullopt, both, "qml/branding/branding.ini",
       R"({"accent":"red","base":"#112233"})", R"({"title":"%1% help"})"},
      {"no colours section", "[Templates]\na=b\n", std::nullopt, "conf_static/customization.ini", "{}",
       R"({"a":"b"})"},
      {"no templates section", "[Colors]\na=b\n", std::nullopt, "conf_static/customization.ini", R"({"a":"b"})",
       ""},
      {"garbage", std::string("\xff\xfe[[\x00=\n=x\n", 10), std::nullopt, "conf_static/customization.ini", "{}",
       ""},
      {"empty file", "", std::nullopt, "conf_static/customization.ini", "{}", ""},
      {"neither file", std::nullopt, std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->erase_value("customization");
    for (const char* file : {"conf_static/customization.ini", "qml/branding/branding.ini"}) {
      if (vexa::file_exists(root.file(file))) vexa::delete_file(root.file(file));
    }
    if (c.customer) put("conf_static/customization.ini", *c.customer);
    if (c.branding) put("qml/branding/branding.ini", *c.branding);
    vexa_testing::log_catcher log({"customization: "});
    lumvar_qml::read_customization_conf(config);
    if (c.conf_ini.empty()) {
      EXPECT_FALSE(has("customization"));
      EXPECT_EQ(log.lines, std::vector<std::string>{
                               "customization: could not locate customizations ini file, default values will be used"});
      continue;
    }
    const std::string path = root.file(c.conf_ini);
    EXPECT_EQ(text_at("customization.conf_ini"), path);
    EXPECT_EQ(log.lines, std::vector<std::string>{"customization: reading " + path});
    quorjson::element colors;
    ASSERT_TRUE(config->get_value("customization.colors", colors));
    EXPECT_EQ(colors.to_javascript(), c.colors);
    quorjson::element templates;
    EXPECT_EQ(config->get_value("customization.templates", templates), !c.templates.empty());
    if (!c.templates.empty()) {
      EXPECT_EQ(templates.to_javascript(), c.templates);
    }
  }
}

struct image_case {
  const char* name;
  bool svg_pass;
  std::vector<std::string> files;  // relative to the resource folder
  // key -> relative path and custom; a missing key is not published.
  std::vector<std::tuple<std::string, std::string, std::string>> published;
  std::vector<std::string> missing_logged;
};

TEST_F(resources, customization_images_prefer_customer_files_and_fall_back_to_the_standard_ones) {
  const image_case cases[] = {
      {"the desktop variant wins over the plain customer file",
       false,
       {"conf_static/images/app_icon_desktop.png", "conf_static/images/app_icon.png", "qml/branding/logo.png",
        "qml/branding/logo_brand.png", "qml/branding/keyvisual.png"},
       {{"app_icon", "conf_static/images/app_icon_desktop.png", "true"},
        {"company_logo", "qml/branding/logo_brand.png", "false"},
        {"keyvisual", "qml/branding/keyvisual.png", "false"}},
       {}},
      {"no keyvisual anywhere",
       false,
       {"conf_static/images/app_icon.png", "qml/branding/logo_brand.png"},
       {{"app_icon", "conf_static/images/app_icon.png", "true"},
        {"company_logo", "qml/branding/logo_brand.png", "false"}},
       {"keyvisual.png"}},
      {"the company logo as a bitmap only",
       false,
       {"conf_static/logo.bmp", "qml/branding/logo.png", "qml/branding/keyvisual.png"},
       {{"app_icon", "qml/branding/logo.png", "false"},
        {"company_logo", "conf_static/logo.bmp", "true"},
        {"keyvisual", "qml/branding/keyvisual.png", "false"}},
       {}},
      {"the bitmap gives way to a customer PNG",
       false,
       {"conf_static/logo.bmp", "conf_static/images/company_logo.png"},
       {{"company_logo", "conf_static/images/company_logo.png", "true"}},
       {"app_icon.png", "keyvisual.png"}},
      {"svg pass: customer PNG entries stay without customer SVG",
       true,
       {"conf_static/images/app_icon.png", "conf_static/images/company_logo.png",
        "conf_static/images/keyvisual.png", "qml/branding/logo.svg"},
       {{"app_icon", "conf_static/images/app_icon.png", "true"},
        {"company_logo", "conf_static/images/company_logo.png", "true"},
        {"keyvisual", "conf_static/images/keyvisual.png", "true"}},
       {}},
      {"svg pass: a customer SVG replaces the PNG entry",
       true,
       {"conf_static/images/app_icon.png", "conf_static/images/app_icon.svg", "qml/branding/keyvisual.png"},
       {{"app_icon", "conf_static/images/app_icon.svg", "true"},
        {"keyvisual", "qml/branding/keyvisual.png", "false"}},
       {"company_logo.png", "company_logo.svg"}},
      {"svg pass: publishes a standard SVG for a key the PNG pass left out",
       true,
       {"qml/branding/logo_brand.svg"},
       {{"company_logo", "qml/branding/logo_brand.svg", "false"}},
       {"app_icon.png", "company_logo.png", "keyvisual.png", "app_icon.svg", "keyvisual.svg"}},
      {"without the svg pass SVG files are not looked at",
       false,
       {"conf_static/images/app_icon.svg", "qml/branding/logo.svg"},
       {},
       {"app_icon.png", "company_logo.png", "keyvisual.png"}},
  };
  int round = 0;
  for (const image_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a resource folder and a config node of its own.
    vexa_testing::temp_folder folder;
    lumvar_qml::set_resource_folder(folder.path());
    const auto view = quor_lumvar::configuration_simple("resources_test.images." + std::to_string(round++));
    for (const std::string& file : c.files) {
      vexa::create_directory_tree(vexa::dirname(folder.file(file)), 0, nullptr);
      vexa::put_file(folder.file(file), "image");
    }
    vexa_testing::flag_switch svg(k_svg_flag, c.svg_pass);
    vexa_testing::log_catcher log({"customization: "});
    lumvar_qml::init_customization_images(view);

    quorjson::element images;
    view->get_value("customization.images", images);
    const quorjson::element::object_type empty;
    const auto& members = images.c_object() ? *images.c_object() : empty;
    EXPECT_EQ(members.size(), c.published.size());
    for (const auto& [key, file, custom] : c.published) {
      SCOPED_TRACE(key);
      EXPECT_EQ(view->get("customization.images." + key + ".path"), file_url(folder.file(file)));
      EXPECT_EQ(view->get("customization.images." + key + ".custom"), custom);
    }
    std::vector<std::string> expected;
    for (const std::string& name : c.missing_logged) expected.push_back("customization: could not locate image file: " + name);
    EXPECT_EQ(log.lines, expected);
  }
}

}  // namespace
