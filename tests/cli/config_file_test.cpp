#include "cli/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <string>

namespace ombrix::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A fresh folder under the system temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("ombrix-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

  fs::path Write(const std::string& name, const std::string& content) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  fs::path path_;
};

// ---- Every format yields the same kind of flat table ----

const char kJson[] = R"({
  "Port": 8443,
  "BindTo": "0.0.0.0",
  "tls": {"cert": "server.pem", "verify": true, "min": {"version": 1.2}},
  "ciphers": ["aes", "chacha"]
})";

const char kToml[] = R"(port = 8443
bindto = "0.0.0.0"
ciphers = ["aes", "chacha"]
renewed = 2024-03-01

[TLS]
cert = 'server.pem'
min.version = 1.2
)";

const char kYaml[] = R"(Port: 8443
bindto: 0.0.0.0
banner: "8443"
timeout: 2.5
tls:
  cert: server.pem
  verify: true
ciphers:
  - aes
  - chacha
)";

const char kProperties[] = R"(# comment
! also a comment
Port = 8443
bindto: 0.0.0.0
tls.cert server.pem
path = C:\\ombrix\\
motd = caf\u00e9\tbar \
       continued
emoji = \uD83D\uDE00
)";

const char kHcl[] = R"(# comment
port   = 8443
bindto = "0.0.0.0" // trailing comment
/* a block
   comment */
ciphers = [
  "aes",
  "chacha",
]
tls {
  cert   = "server.pem"
  verify = true
}
service "web" {
  greeting = "hi \"there\"\n"
  ratio    = -0.5
}
)";

const char kDotenv[] = R"(# comment
export PORT=8443
BINDTO = 0.0.0.0   # inline comment
TLS_CERT='server.pem # not a comment'
GREETING="line1\nline2"
URL=http://host/#anchor
EMPTY=
)";

const char kIni[] =
    "; comment\r\n"
    "Port = 8443\r\n"
    "bindto: 0.0.0.0\r\n"
    "[Server]\r\n"
    "# comment\r\n"
    "name = \"Ombrix ; main\"\r\n"
    "[tls]\r\n"
    "cert = 'server.pem' ; trailing\r\n";

const json kCiphers = {"aes", "chacha"};

const ConfigValues kJsonValues = {{"port", 8443},       {"bindto", "0.0.0.0"},    {"tls.cert", "server.pem"},
                                  {"tls.verify", true}, {"tls.min.version", 1.2}, {"ciphers", kCiphers}};
const ConfigValues kTomlValues = {{"port", 8443},
                                  {"bindto", "0.0.0.0"},
                                  {"ciphers", kCiphers},
                                  {"renewed", "2024-03-01"},
                                  {"tls.cert", "server.pem"},
                                  {"tls.min.version", 1.2}};
const ConfigValues kYamlValues = {{"port", 8443},       {"bindto", "0.0.0.0"},      {"banner", "8443"},
                                  {"timeout", 2.5},     {"tls.cert", "server.pem"}, {"tls.verify", true},
                                  {"ciphers", kCiphers}};
const ConfigValues kPropertiesValues = {{"port", "8443"},
                                        {"bindto", "0.0.0.0"},
                                        {"tls.cert", "server.pem"},
                                        {"motd", "caf\xC3\xA9\tbar continued"},
                                        {"emoji", "\xF0\x9F\x98\x80"},
                                        {"path", "C:\\ombrix\\"}};
const ConfigValues kHclValues = {{"port", 8443},
                                 {"bindto", "0.0.0.0"},
                                 {"ciphers", kCiphers},
                                 {"tls.cert", "server.pem"},
                                 {"tls.verify", true},
                                 {"service.web.greeting", "hi \"there\"\n"},
                                 {"service.web.ratio", -0.5}};
const ConfigValues kDotenvValues = {{"port", "8443"},
                                    {"bindto", "0.0.0.0"},
                                    {"tls_cert", "server.pem # not a comment"},
                                    {"greeting", "line1\nline2"},
                                    {"url", "http://host/#anchor"},
                                    {"empty", ""}};
const ConfigValues kIniValues = {
    {"port", "8443"}, {"bindto", "0.0.0.0"}, {"server.name", "Ombrix ; main"}, {"tls.cert", "server.pem"}};

struct FormatCase {
  std::string file_name;
  const char* content;
  const ConfigValues* expected;
};

class ReadFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(ReadFormatTest, ReadsFlatLowerCasedSettings) {
  const TempDir dir;
  const fs::path file = dir.Write(GetParam().file_name, GetParam().content);
  EXPECT_EQ(ReadConfigFile(file), *GetParam().expected);
}

// Every extension, so each alias reaches the right reader; some in upper case.
INSTANTIATE_TEST_SUITE_P(AllExtensions, ReadFormatTest,
                         testing::Values(FormatCase{".ombrix.json", kJson, &kJsonValues},
                                         FormatCase{".ombrix.toml", kToml, &kTomlValues},
                                         FormatCase{".ombrix.yaml", kYaml, &kYamlValues},
                                         FormatCase{"custom.YML", kYaml, &kYamlValues},
                                         FormatCase{".ombrix.properties", kProperties, &kPropertiesValues},
                                         FormatCase{".ombrix.props", kProperties, &kPropertiesValues},
                                         FormatCase{".ombrix.prop", kProperties, &kPropertiesValues},
                                         FormatCase{".ombrix.hcl", kHcl, &kHclValues},
                                         FormatCase{".ombrix.dotenv", kDotenv, &kDotenvValues},
                                         FormatCase{"custom.ENV", kDotenv, &kDotenvValues},
                                         FormatCase{".ombrix.ini", kIni, &kIniValues}),
                         [](const testing::TestParamInfo<FormatCase>& param_info) {
                           std::string name = param_info.param.file_name;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// ---- Finding the file ----

TEST(FindConfigFileTest, TriesExtensionsInPrecedenceOrder) {
  const TempDir dir;
  EXPECT_EQ(FindConfigFile(dir.path()), std::nullopt);

  // A directory with a matching name is not a config file.
  fs::create_directory(dir.path() / ".ombrix.json");
  EXPECT_EQ(FindConfigFile(dir.path()), std::nullopt);
  fs::remove(dir.path() / ".ombrix.json");

  const std::vector<std::string> order = {"json", "toml", "yaml",   "yml", "properties", "props",
                                          "prop", "hcl",  "dotenv", "env", "ini"};
  EXPECT_EQ(ConfigFileExtensions(), order);
  for (const std::string& extension : order) dir.Write(".ombrix." + extension, "");
  // Removing the file found each time walks the whole order, json before yaml and so on.
  for (const std::string& extension : order) {
    const std::optional<fs::path> found = FindConfigFile(dir.path());
    ASSERT_EQ(found, dir.path() / (".ombrix." + extension));
    fs::remove(*found);
  }
  EXPECT_EQ(FindConfigFile(dir.path()), std::nullopt);
}

// ---- Errors ----

struct BadCase {
  std::string file_name;
  std::string content;
  int line;              // expected in the message as "file:line:"; 0 when the message has none
  std::string fragment;  // expected somewhere in the message
};

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ReadConfigFileTest, RejectsBadContentNamingFileAndLine) {
  const std::vector<BadCase> cases = {
      // Java properties
      {"a.properties", "ok = 1\nname = caf\\u00G9\n", 2, "malformed \\u escape"},
      {"b.properties", "name = \\uD800\n", 1, "Unicode character"},
      {"c.properties", "= no key\n", 1, "invalid setting name"},
      // HCL
      {"a.hcl", "port =\n", 1, "expected a value, found the end of the line"},
      {"b.hcl", "tls {\n  cert = \"x\"\n", 1, "block 'tls' is not closed"},
      {"c.hcl", "a = 1 b = 2\n", 1, "expected a new line, found 'b'"},
      {"d.hcl", "\nname = \"open\n", 2, "unterminated string"},
      {"e.hcl", "hosts = [\"a\", [\"b\"]]\n", 1, "expected a value"},
      {"f.hcl", "enabled = yes\n", 1, "unsupported value 'yes'"},
      {"g.hcl", "name = \"${var}\"\n", 1, "template sequences"},
      {"h.hcl", "/* open\n", 1, "unterminated /* comment"},
      {"i.hcl", "}\n", 1, "expected an attribute or block, found '}'"},
      {"j.hcl", Repeat("a {\n", 100000), 65, "nested more than"},
      // dotenv
      {"a.env", "PORT=1\nNOT A LINE\n", 2, "expected NAME=value"},
      {"b.env", "MY KEY=1\n", 1, "invalid variable name"},
      {"c.env", "A=\"open\n", 1, "missing closing \" quote"},
      {"d.env", "A='x' y\n", 1, "unexpected text after the closing quote"},
      {"e.env", "A=caf\xE9\n", 1, "not valid UTF-8"},
      // INI
      {"a.ini", "[server\n", 1, "missing ']'"},
      {"b.ini", "[]\n", 1, "empty section name"},
      {"c.ini", "[s]\njust text\n", 2, "expected 'key = value'"},
      {"d.ini", "= value\n", 1, "missing key"},
      // Library formats: syntax errors and trees that are not flat settings
      {"a.json", "{\"port\": }", 0, "invalid JSON"},
      {"b.json", "[1, 2]", 0, "expected a JSON object"},
      {"c.json", "{\"a\": null}", 0, "setting 'a' has no value"},
      {"d.json", "{\"a\": [{\"b\": 1}]}", 0, "list 'a' may hold only"},
      {"e.json", Repeat("{\"a\":", 100000) + "1" + Repeat("}", 100000), 0, "nested more than"},
      {"a.toml", "port = \n", 1, "invalid TOML"},
      {"b.toml", "limit = inf\n", 0, "not a finite number"},
      {"a.yaml", "a: [1, 2\n", 2, "invalid YAML"},
      {"b.yaml", "- a\n- b\n", 0, "expected a YAML mapping"},
      {"c.yaml", "a: &x [*x]\n", 1, "nested more than"},
      // The file itself
      {"settings.xml", "<port>1</port>", 0, "unsupported extension 'xml'"},
  };
  const TempDir dir;
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.file_name);
    const fs::path file = dir.Write(c.file_name, c.content);
    try {
      ReadConfigFile(file);
      ADD_FAILURE() << "no error";
    } catch (const ConfigFileError& e) {
      const std::string message = e.what();
      const std::string where = file.string() + (c.line > 0 ? ":" + std::to_string(c.line) + ":" : ":");
      EXPECT_NE(message.find(where), std::string::npos) << message;
      EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    }
  }
}

TEST(ReadConfigFileTest, RejectsFilesThatCannotBeRead) {
  const TempDir dir;
  fs::create_directory(dir.path() / "folder.json");
  for (const fs::path& file : {dir.path() / "missing.json", dir.path() / "folder.json"}) {
    SCOPED_TRACE(file);
    try {
      ReadConfigFile(file);
      ADD_FAILURE() << "no error";
    } catch (const ConfigFileError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot read config file " + file.string()), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace ombrix::cli
