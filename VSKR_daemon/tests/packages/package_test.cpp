#include "daemon/package.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/json/json_text.h"
#include "base/system/process.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "plugin_packer.h"
#include "vexa-ssl/json_verify.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/signing_key.h"
#include "testing/support.h"

namespace {

using daemon_impl::command_spec;
using strings = std::vector<std::string>;

const vexa_testing::signing_key& release_key() { return vexa_testing::shared_signing_key(0); }
const vexa_testing::signing_key& development_key() { return vexa_testing::shared_signing_key(1); }

std::string base64(const std::string& bytes) {
  return xstd::encode_base64(bytes.data(), bytes.size(), xstd::base64_encoding).to_string();
}

quorjson::element parsed(const std::string& text) {
  quorjson::element document;
  quorjson::parse(document, text);
  return document;
}

// text with "SIG" replaced by the quoted Base64 signature.
std::string with_signature(std::string text, const std::string& signature) {
  const size_t at = text.find("SIG");
  return text.replace(at, 3, "\"" + base64(signature) + "\"");
}

// The shell's word: what the standard tools make of the Base64 text.
std::string shell(const std::string& line) {
  vexa::process child("sh", {"-c", line});
  child.close_write();
  std::string out;
  while (child.read(&vexa::process::string_reader, &out, 60)) {
  }
  int64_t status = -1;
  EXPECT_TRUE(child.wait(60, &status));
  return out;
}

// The package checks against throw-away keys and a machine store of the
// test's own.
class Package : public ::testing::Test {
protected:
  vexa_testing::temp_folder folder_;
  vexa_testing::config_roots roots_{folder_.file("user"), folder_.file("machine")};
  quor_lumvar_testing::plugin_keys keys_{release_key().blob(), development_key().blob()};
};

// The signed bytes are the document without its signature as compact JSON,
// members in byte order: each row states them by hand.
TEST_F(Package, SignatureCoversTheCanonicalText) {
  const std::string commands = R"("commands":{"run":{"binary":"bin/x"}})";
  const std::string signed_text = "{" + commands + R"(,"files":["a"],"name":"v1"})";
  const std::string signature = release_key().sign(signed_text);
  struct Case {
    const char* name;
    std::string document;  // "SIG" stands for the signature
    std::string canonical;
    bool valid;
  };
  const Case cases[] = {
      {"as signed", "{" + commands + R"(,"files":["a"],"name":"v1","signature":SIG})", signed_text, true},
      {"members reordered, white space",
       "{\n  \"name\": \"v1\",\n  \"signature\": SIG,\n  \"files\": [ \"a\" ],\n  " + commands + "\n}\n", signed_text,
       true},
      {"a value changed", "{" + commands + R"(,"files":["a"],"name":"v2","signature":SIG})",
       "{" + commands + R"(,"files":["a"],"name":"v2"})", false},
      {"a member added", "{" + commands + R"(,"extra":1,"files":["a"],"name":"v1","signature":SIG})",
       "{" + commands + R"(,"extra":1,"files":["a"],"name":"v1"})", false},
      {"a key's case changed", "{" + commands + R"(,"files":["a"],"Name":"v1","signature":SIG})",
       R"({"Name":"v1",)" + commands + R"(,"files":["a"]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quorjson::element document = parsed(with_signature(c.document, signature));
    quorjson::element without = document;
    without.make_object().erase("signature");
    EXPECT_EQ(without.to_javascript(), c.canonical);
    EXPECT_EQ(quorjson::json_verify(document, release_key().blob()), c.valid);
    EXPECT_EQ(release_key().openssl_verifies(c.canonical, signature), c.valid);
    const std::string thrown =
        vexa_testing::thrown_text_or_none([&] { daemon_impl::verify::get().verify_package(document); });
    EXPECT_EQ(thrown, c.valid ? "no exception" : "Package signature is invalid.");
  }
}

// What the signer must write for the bytes that JSON text escapes.
TEST_F(Package, EscapesOfTheSignedText) {
  const std::string value = "\" & ' < > \\ \x7f\x01\xc3\xa9";
  quorjson::element document = parsed(R"({"commands":{"run":{"binary":"x"}},"files":["a"]})");
  document.make_object()["v"].make_string() = value;
  const std::string canonical =
      R"({"commands":{"run":{"binary":"x"}},"files":["a"],"v":"\u0022 \u0026 \u0027 \u003c \u003e \u005c \u007f\u0001\u00e9"})";
  EXPECT_EQ(document.to_javascript(), canonical);
  document.make_object()["signature"].make_string() = base64(release_key().sign(canonical));
  EXPECT_TRUE(quorjson::json_verify(document, release_key().blob()));
}

TEST_F(Package, DevelopmentKeyOnlyWhereTheMachineSaysSo) {
  struct Case {
    const char* name;
    const vexa_testing::signing_key* signer;
    bool asks_development;
    const char* machine_value;
    bool valid;
  };
  const Case cases[] = {
      {"development, machine agrees", &development_key(), true, "development", true},
      {"development, machine unset", &development_key(), true, "", false},
      {"development, machine says other", &development_key(), true, "release", false},
      {"release-signed, asks development, machine unset", &release_key(), true, "", true},
      {"development-signed, not asked", &development_key(), false, "development", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xstd::set_config_string_ex(xstd::storage_machine, "launch\\daemon_service", c.machine_value, xstd::storage_file);
    const std::string head = std::string(R"({"commands":{"run":{"binary":"x"}},"files":["a"])") +
                             (c.asks_development ? R"(,"signature_key":"development")" : "");
    const std::string signature = c.signer->sign(head + "}");
    const quorjson::element document = parsed(head + ",\"signature\":\"" + base64(signature) + "\"}");
    const vexa_testing::log_catcher log({"installer: using"});
    const std::string thrown =
        vexa_testing::thrown_text_or_none([&] { daemon_impl::verify::get().verify_package(document); });
    EXPECT_EQ(thrown, c.valid ? "no exception" : "Package signature is invalid.");
    const bool development_used = c.asks_development && std::string(c.machine_value) == "development";
    EXPECT_EQ(log.snapshot(), development_used ? strings{"installer: using development signature"} : strings{});
  }
}

// Only a signature as long as the modulus is looked at.
TEST_F(Package, SignatureLengthsAndForms) {
  struct Case {
    const char* name;
    std::string signature_member;  // the JSON text of the member's value
  };
  const Case cases[] = {
      {"511 bytes", "\"" + base64(std::string(511, 'x')) + "\""},
      {"513 bytes", "\"" + base64(std::string(513, 'x')) + "\""},
      {"512 bytes of nothing signed", "\"" + base64(std::string(512, 'x')) + "\""},
      {"not Base64", "\"not base64!\""},
      {"empty", "\"\""},
      {"a number", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quorjson::element document =
        parsed(R"({"commands":{"run":{"binary":"x"}},"files":["a"],"signature":)" + c.signature_member + "}");
    EXPECT_FALSE(quorjson::json_verify(document, release_key().blob()));
  }
}

TEST_F(Package, ReadingChecksTheForm) {
  const std::string valid = R"({"commands":{"run":{"binary":"x"}},"files":["a"],"signature":"c2ln"})";
  struct Case {
    const char* name;
    std::string content;  // none: no file
    bool exists;
    std::string error;
  };
  const Case cases[] = {
      {"exactly the largest", valid + std::string(daemon_impl::k_max_package_file - valid.size(), ' '), true, ""},
      {"one byte more", valid + std::string(daemon_impl::k_max_package_file + 1 - valid.size(), ' '), true,
       "daemon file missing or too big (line:86)"},
      {"missing", "", false, "daemon file missing or too big (line:86)"},
      {"no JSON", "{files", true, "invalid daemon package (line:93)"},
      {"no files", R"({"commands":{"r":{}},"signature":"c2ln"})", true, "files are missing (line:101)"},
      {"files empty", R"({"files":[],"commands":{"r":{}},"signature":"c2ln"})", true, "files are missing (line:101)"},
      {"files an object", R"({"files":{"a":1},"commands":{"r":{}},"signature":"c2ln"})", true,
       "files are missing (line:101)"},
      {"commands empty", R"({"files":["a"],"commands":{},"signature":"c2ln"})", true, "commands are missing (line:105)"},
      {"signature a number", R"({"files":["a"],"commands":{"r":{}},"signature":5})", true,
       "signature is missing (line:110)"},
      {"signature empty", R"({"files":["a"],"commands":{"r":{}},"signature":""})", true,
       "signature is missing (line:110)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_.file("vskr_daemon.json");
    std::remove(path.c_str());
    if (c.exists) vexa_testing::write_file(path, c.content);
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { daemon_impl::read_package(path); }),
              c.error.empty() ? "no exception" : c.error);
  }
}

TEST_F(Package, IdIsTheMd5OfTheDecodedSignature) {
  const std::string signature = base64(release_key().sign("anything"));
  const quorjson::element document = parsed(R"({"signature":")" + signature + "\"}");
  const std::string id = daemon_impl::package_id(document);
  EXPECT_EQ(id + "  -\n", shell("printf %s '" + signature + "' | base64 -d | md5sum"));
  EXPECT_EQ(vexa_testing::thrown_text([] { daemon_impl::package_id(parsed(R"({"files":[]})")); }),
            "package signature is missing (line:67)");
  EXPECT_EQ(vexa_testing::thrown_text([] { daemon_impl::package_id(parsed(R"({"signature":"a!b="})")); }),
            "package signature is invalid  (line:73)");
}

TEST_F(Package, FileDigests) {
  const std::string content = "the file's bytes";
  xstd::sha512 digest;
  digest.update(content.data(), content.size());
  const std::string hash = base64(digest.finish());
  ASSERT_EQ(hash.size(), 88u);
  const daemon_impl::verify& verify = daemon_impl::verify::get();
  EXPECT_NO_THROW(verify.verify_file(content, hash));
  EXPECT_EQ(vexa_testing::thrown_text([&] { verify.verify_file(content + " ", hash); }),
            "file signature is invalid (line:45)");
  EXPECT_EQ(vexa_testing::thrown_text([&] { verify.verify_file(content, hash.substr(0, 44)); }),
            "file signature is invalid (line:45)");
  EXPECT_EQ(vexa_testing::thrown_text([&] { verify.verify_file(content, "not base64!"); }),
            "file signature is invalid - not base64 (line:38)");
}

TEST(CommandSpec, Parsing) {
  struct Case {
    const char* name;
    std::string json;
    bool filter_flag;
    bool parses;
    command_spec expected;
  };
  const Case cases[] = {
      {"no binary", R"({"args":["a"]})", false, false, {}},
      {"empty binary", R"({"binary":""})", false, false, {}},
      {"everything", R"({"binary":"b","args":["a",{"x":1},"%DAEMON_PIPE_SESSION%"],"options":{"k":"v","n":5}})",
       false, true, {"b", {"a", "%DAEMON_PIPE_SESSION%"}, {{"k", "v"}}, std::nullopt}},
      {"allowed options unread with the flag off", R"({"binary":"b","options_allow":["k"]})", false, true,
       {"b", {"old"}, {{"old", "o"}}, std::nullopt}},
      {"allowed options with the flag on", R"({"binary":"b","options_allow":["k",3,"m"]})", true, true,
       {"b", {"old"}, {{"old", "o"}}, std::set<std::string>{"k", "m"}}},
      {"allowed options not a list", R"({"binary":"b","options_allow":"k"})", true, true,
       {"b", {"old"}, {{"old", "o"}}, std::set<std::string>{}}},
      {"args and options of another type keep what was there", R"({"binary":"b","args":"a","options":[1]})", false,
       true, {"b", {"old"}, {{"old", "o"}}, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch filter("2019-12-03 LIB-999 filter unknown options", c.filter_flag);
    command_spec command{"", {"old"}, {{"old", "o"}}, std::nullopt};
    EXPECT_EQ(daemon_impl::parse_command_spec(parsed(c.json), command), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(command.binary, c.expected.binary);
    EXPECT_EQ(command.args, c.expected.args);
    EXPECT_EQ(command.options, c.expected.options);
    EXPECT_EQ(command.allowed, c.expected.allowed);
  }
}

}  // namespace
