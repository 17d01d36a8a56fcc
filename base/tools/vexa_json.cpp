// vexa-json: reads one json value (a file, or standard input) in the
// library's text dialect and writes it back in one of its forms.
//
//   vexa-json [--compact | --dump | --html | --binary] [FILE | -]
//
// --compact (the default) writes the compact text, --dump the indented dump,
// --html the HTML lists, --binary the hex bytes of the binary form; each is
// followed by a newline. Exit status: 0 on success, 1 when the input cannot
// be read or parsed (the reason goes to standard error), 2 for bad usage.

#include <cstdio>
#include <cstring>
#include <string>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/files/xfile.h"
#include "base/host/init.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/text/encoding.h"

namespace {

enum class output { compact, dump, html, binary };

int usage() {
  std::fputs("usage: vexa-json [--compact | --dump | --html | --binary] [FILE | -]\n", stderr);
  return 2;
}

std::string read_stdin() {
  std::string text;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) text.append(chunk, got);
  if (std::ferror(stdin)) throw vexa::exception::system_error("read_stdin", "fread");
  return text;
}

std::string render(const quorjson::element& value, output form) {
  switch (form) {
    case output::dump:
      return quorjson::dump_element(value);
    case output::html:
      return quorjson::dump_element_html(value);
    case output::binary: {
      netbuf image;
      value.push(image);
      return xstd::hexcode(image.to_string());
    }
    case output::compact:
      break;
  }
  return value.to_javascript();
}

}  // namespace

int main(int argc, char** argv) {
  output form = output::compact;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--compact") == 0) {
      form = output::compact;
    } else if (std::strcmp(arg, "--dump") == 0) {
      form = output::dump;
    } else if (std::strcmp(arg, "--html") == 0) {
      form = output::html;
    } else if (std::strcmp(arg, "--binary") == 0) {
      form = output::binary;
    } else if (path || (arg[0] == '-' && arg[1] != '\0')) {
      return usage();
    } else {
      path = arg;
    }
  }
  try {
    vexa::init::install_api();
    static const xstd::init* companion = new xstd::init;  // never released
    (void)companion;

    std::string text;
    if (!path || std::strcmp(path, "-") == 0) {
      text = read_stdin();
    } else {
      vexa::get_file(text, path);
    }
    quorjson::element value;
    quorjson::parse(value, text);
    const std::string out = render(value, form) + "\n";
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
      std::fputs("vexa-json: cannot write the output\n", stderr);
      return 1;
    }
    return 0;
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "vexa-json: %s\n", e.what());
    return 1;
  }
}
