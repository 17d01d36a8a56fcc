// quor_system_report -detailLevel mini [-xml]
//
// The computer's description that a support session sends as its detailed
// report: the host, the kernel and operating system, processors, memory,
// block devices, network addresses and the PCI and USB devices, each a
// section of the text the system's own tools print. With -xml the same
// sections come as a property list.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct section {
  std::string title;
  std::vector<std::string> lines;
};

std::string command_output(const char* command) {
  std::string out;
  if (FILE* pipe = popen(command, "r")) {
    char chunk[8192];
    while (size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

std::string file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The lines of a "key : value" file whose key is one of keys, once each.
std::vector<std::string> picked_lines(const std::string& text, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys)
    for (const std::string& line : lines_of(text))
      if (line.compare(0, key.size(), key) == 0 && line.find(':') != std::string::npos &&
          line.find_first_not_of(" \t", key.size()) == line.find(':')) {
        out.push_back(line);
        break;
      }
  return out;
}

std::vector<section> gather() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::vector<section> sections;
  sections.push_back({"Computer", {std::string("Computer Name: ") + host, "Kernel: " + command_output("uname -a")}});
  sections.back().lines.back().erase(sections.back().lines.back().find_last_not_of('\n') + 1);
  sections.push_back({"Software", lines_of(file_text("/etc/os-release"))});
  const std::string cpuinfo = file_text("/proc/cpuinfo");
  size_t processors = 0;
  for (const std::string& line : lines_of(cpuinfo))
    if (line.compare(0, 9, "processor") == 0) ++processors;
  std::vector<std::string> cpu = picked_lines(cpuinfo, {"model name", "cpu MHz", "cache size"});
  cpu.insert(cpu.begin(), "Processors: " + std::to_string(processors));
  sections.push_back({"Processors", cpu});
  sections.push_back({"Memory", picked_lines(file_text("/proc/meminfo"), {"MemTotal", "MemAvailable", "SwapTotal"})});
  sections.push_back({"Storage", lines_of(command_output("lsblk -o NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT 2>/dev/null"))});
  sections.push_back({"Network", lines_of(command_output("ip addr 2>/dev/null"))});
  sections.push_back({"PCI Devices", lines_of(command_output("lspci 2>/dev/null"))});
  sections.push_back({"USB Devices", lines_of(command_output("lsusb 2>/dev/null"))});
  return sections;
}

// Text in an XML character node: markup characters escaped, and bytes
// that XML 1.0 cannot carry (controls, invalid UTF-8) replaced by "?".
std::string xml_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 2;
    if (!valid || (c < 0x20 && c != '\t')) {
      out += '?';
      ++i;
      continue;
    }
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.append(text, i, length);
    i += length;
  }
  return out;
}

void write_text(const std::vector<section>& sections) {
  for (const section& s : sections) {
    std::cout << s.title << ":\n\n";
    for (const std::string& line : s.lines) std::cout << "    " << line << "\n";
    std::cout << "\n";
  }
}

void write_xml(const std::vector<section>& sections) {
  std::cout << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
  for (const section& s : sections) {
    std::cout << "  <dict>\n    <key>_name</key>\n    <string>" << xml_text(s.title) << "</string>\n"
              << "    <key>_items</key>\n    <array>\n";
    for (const std::string& line : s.lines) std::cout << "      <string>" << xml_text(line) << "</string>\n";
    std::cout << "    </array>\n  </dict>\n";
  }
  std::cout << "</array>\n</plist>\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool xml = false;
  bool level_given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-xml") == 0) {
      xml = true;
    } else if (std::strcmp(argv[i], "-detailLevel") == 0 && i + 1 < argc && std::strcmp(argv[i + 1], "mini") == 0) {
      level_given = true;
      ++i;
    } else {
      level_given = false;
      break;
    }
  }
  if (!level_given) {
    std::cerr << "usage: quor_system_report -detailLevel mini [-xml]\n";
    return 2;
  }
  const std::vector<section> sections = gather();
  if (xml)
    write_xml(sections);
  else
    write_text(sections);
  return std::cout.good() ? 0 : 1;
}
