/*
 * Runs state::load_env_file over a table of file contents and checks, through env::get_raw, which
 * variables each file leaves set or unset. Each case starts from a reset overlay, clears the names
 * it expects, sets its inherited variables with setenv, then loads one or two files in order. The
 * other tests check that a missing file or a folder changes nothing, and that loaded values reach
 * env::get but not std::getenv.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "helpers/scratch.hpp"
#include "state.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using test_helpers::write_bytes;
using namespace std::string_literals;

namespace {

using Values = std::map<std::string, std::optional<std::string>>;

// One row of the table: second_file, when present, is loaded after first_file, so the order of
// precedence between two files can be checked.
struct EnvFileCase {
  const char* name;
  std::string first_file;
  std::optional<std::string> second_file;
  std::map<std::string, std::string> inherited;  // the environment the process started with
  Values expected;                                // nullopt: the variable stays unset
};

// Put at the start of a file to show that the mark is kept as part of the first key rather than
// stripped.
const std::string kBom = "\xEF\xBB\xBF";
// Placed around key, equals sign and value in one case, to show that these bytes are trimmed like
// spaces and tabs (the G row gives x).
const std::string kNbsp = "\xC2\xA0";

}  // namespace

// The table shows these rules. Leading and trailing double quotes are trimmed, so B gives v, but
// single quotes stay. Leading equals signs and blanks before the value are dropped, so H===word
// gives word. A value that ends up empty sets nothing. A single line that is not UTF-8 makes the
// whole file count for nothing. The first writer of a name wins, whether that is the inherited
// environment or the earlier file.
TEST(LoadEnvFile, EdgeCases) {
  const EnvFileCase cases[] = {
      {"quotes", "A=\"v\"\nB=\"\"v\"\"\nC='v'\nD=\"a \"b\" c\"\n", {}, {},
       {{"A", "v"}, {"B", "v"}, {"C", "'v'"}, {"D", "a \"b\" c"}}},
      {"blanks and white space around the equals sign", "  E  =  v  \n\tF\t=\tw\n" + kNbsp + "G" + kNbsp + "=" + kNbsp + "x" + kNbsp + "\n", {}, {},
       {{"E", "v"}, {"F", "w"}, {"G", "x"}}},
      {"leading equals signs", "H===word\nI= = word\nJ=a=b\nK=\"=v\"\n", {}, {},
       {{"H", "word"}, {"I", "word"}, {"J", "a=b"}, {"K", "v"}}},
      {"number sign inside a value", "L=a#b\nM=v # note\n", {}, {}, {{"L", "a#b"}, {"M", "v # note"}}},
      {"empty values set nothing", "N=\nO=\"\"\nP=  \"\"\"  \n", {}, {},
       {{"N", std::nullopt}, {"O", std::nullopt}, {"P", std::nullopt}}},
      {"comments, empty keys and lines without equals", "   # Q=v\n=v\nR\n#S=v\nT=last", {}, {},
       {{"Q", std::nullopt}, {"R", std::nullopt}, {"S", std::nullopt}, {"T", "last"}}},
      {"CRLF line ends", "U=v\r\nV=\"w\"\r\n", {}, {}, {{"U", "v"}, {"V", "w"}}},
      {"byte-order mark belongs to the first key", kBom + "W=v\n", {}, {}, {{"W", std::nullopt}, {kBom + "W", "v"}}},
      {"byte-order mark turns a comment into an entry", kBom + "# X=v\n", {}, {}, {{kBom + "# X", "v"}}},
      {"export is part of the key", "export Y=v\n", {}, {}, {{"Y", std::nullopt}, {"export Y", "v"}}},
      {"the environment wins", "Z=file\n", {}, {{"Z", "env"}}, {{"Z", "env"}}},
      {"a value that is not text counts as absent", "AA=file\n", {}, {{"AA", "\xff"}}, {{"AA", "file"}}},
      {"first file wins", "AB=first\n", "AB=second\nAC=second\n", {}, {{"AB", "first"}, {"AC", "second"}}},
      {"NUL lines are skipped", "AD=a\0b\nAE\0=v\nVITE_CLOUD_API_BASE_URL_INTL=x\0y\nAF=v\n"s, {}, {},
       {{"AD", std::nullopt}, {"AE", std::nullopt}, {"VITE_CLOUD_API_BASE_URL_INTL", std::nullopt},
        {"TOLVANE_CLOUD_API_BASE_URL_INTL", std::nullopt}, {"AF", "v"}}},
      {"not UTF-8: nothing is read", "AG=v\n\xff\n", {}, {}, {{"AG", std::nullopt}}},
      {"mirrored key sets both", "VITE_CLOUD_API_BASE_URL_INTL=https://intl.example/api\n", {}, {},
       {{"VITE_CLOUD_API_BASE_URL_INTL", "https://intl.example/api"},
        {"TOLVANE_CLOUD_API_BASE_URL_INTL", "https://intl.example/api"}}},
      {"all three mirrors", "VITE_CLOUD_API_BASE_URL=a\nVITE_CLOUD_API_BASE_URL_ZH_CN=b\n", {}, {},
       {{"TOLVANE_CLOUD_API_BASE_URL", "a"}, {"TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "b"}}},
      {"mirrored key already in the environment sets nothing",
       "VITE_CLOUD_API_BASE_URL_INTL=file\n", {},
       {{"VITE_CLOUD_API_BASE_URL_INTL", "env"}, {"TOLVANE_CLOUD_API_BASE_URL_INTL", "tolvane"}},
       {{"VITE_CLOUD_API_BASE_URL_INTL", "env"}, {"TOLVANE_CLOUD_API_BASE_URL_INTL", "tolvane"}}},
      {"mirror replaces an inherited TOLVANE_ variable", "VITE_CLOUD_API_BASE_URL_INTL=file\n", {},
       {{"TOLVANE_CLOUD_API_BASE_URL_INTL", "env"}},
       {{"VITE_CLOUD_API_BASE_URL_INTL", "file"}, {"TOLVANE_CLOUD_API_BASE_URL_INTL", "file"}}},
      {"mirror from the second file replaces the first file's TOLVANE_ value",
       "TOLVANE_CLOUD_API_BASE_URL_ZH_CN=first\n", "VITE_CLOUD_API_BASE_URL_ZH_CN=second\n", {},
       {{"TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "second"}}},
      {"other letter case is no mirror", "vite_cloud_api_base_url_intl=v\n", {}, {},
       {{"vite_cloud_api_base_url_intl", "v"}, {"TOLVANE_CLOUD_API_BASE_URL_INTL", std::nullopt}}},
  };

  // One scratch directory serves every case, and first.env and second.env are overwritten on each
  // pass.
  test_helpers::ScratchDir dir;
  for (const EnvFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what earlier cases loaded through the overlay, so a name set in one case cannot win
    // over the next case's file.
    env::reset_overlay_for_tests();
    // Every expected name is unset, including those expected to stay unset, so leftovers from the
    // runner's environment or from earlier cases cannot decide the check.
    for (const auto& [name, value] : c.expected) unsetenv(name.c_str());
    for (const auto& [name, value] : c.inherited) setenv(name.c_str(), value.c_str(), 1);

    write_bytes(dir / "first.env", c.first_file);
    state::load_env_file(dir / "first.env");
    // Loaded second, so its names only take effect where nothing is set yet, except that a
    // mirrored copy it writes replaces one the first file set.
    if (c.second_file) {
      write_bytes(dir / "second.env", *c.second_file);
      state::load_env_file(dir / "second.env");
    }
    // A nullopt row checks that the name is unset after loading.
    for (const auto& [name, value] : c.expected) EXPECT_EQ(env::get_raw(name), value) << name;

    // Inherited values are removed so they do not leak into the environment of later cases.
    for (const auto& [name, value] : c.inherited) unsetenv(name.c_str());
  }
}

// A path that does not exist and a path that is a directory both count as no file: the snapshot
// after loading equals the one taken before.
TEST(LoadEnvFile, MissingFilesChangeNothing) {
  test_helpers::ScratchDir dir;
  auto before = env::snapshot();
  state::load_env_file(dir / "missing.env");
  fs::create_directory(dir / "folder.env");
  state::load_env_file(dir / "folder.env");
  EXPECT_EQ(env::snapshot(), before);
}

// The variable is unset first so an inherited value cannot mask the check; the loaded value is
// then visible through env::get but std::getenv still returns null.
TEST(LoadEnvFile, WritesThroughTheOverlayOnly) {
  test_helpers::ScratchDir dir;
  unsetenv("VENDREL_TEST_OVERLAY_VALUE");
  write_bytes(dir / ".env", "VENDREL_TEST_OVERLAY_VALUE=from file\n");
  state::load_env_file(dir / ".env");
  EXPECT_EQ(env::get("VENDREL_TEST_OVERLAY_VALUE"), "from file");
  EXPECT_EQ(std::getenv("VENDREL_TEST_OVERLAY_VALUE"), nullptr);
}
