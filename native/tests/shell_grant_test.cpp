// The grant of window "main" and the reach of file and address operations, over the
// headless transport's view of the shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "helpers/temp_dir.hpp"
#include "lib.hpp"
#include "shell/builder.hpp"
#include "shell/headless.hpp"
#include "shell/plugin.hpp"
#include "shell/scope.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using shell::Value;

namespace {

// One reply as run_lines reads it: ok is true when the reply line carries an "ok" key, and value
// then holds that payload; otherwise value holds the "err" payload. A call with no reply line
// keeps the defaults, so it counts as refused.
struct Answer {
  bool ok = false;
  Value value;
};

// Creates the missing parent folders first, so a nested path such as "tasks/t1/source.png" can be
// written in one step. An existing file is overwritten.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A call of a file operation of the fs plug-in on one path.
json fs_call(const std::string& operation, const fs::path& path) {
  // The path goes in as its string() spelling, so a test that compares against a "forbidden path:
  // …" message must build the expected text from the same fs::path.
  return {{"cmd", "plugin:fs|" + operation}, {"args", {{"path", path.string()}}}};
}

}  // namespace

TEST(ShellGlob, StarStaysInOneLevelAndTwoStarsGoDeep) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},          {"main", "main2", false},       {"ma*", "main", true},
      {"/a/*", "/a/b", true},          {"/a/*", "/a/b/c", false},      {"/a/**", "/a/b/c", true},
      {"/a/**", "/a", true},           {"/a/**", "/ab", false},        {"/a/**", "/a/", true},
      {"/a/*.png", "/a/x.png", true},  {"/a/*.png", "/a/x/y.png", false},
      {"/a/**/z", "/a/b/c/z", true},   {"", "", true},
  };
  for (const auto& [pattern, text, matches] : cases) {
    // The empty pattern is skipped here because compile("") yields nothing to call matches on; the
    // check after the loop covers that case.
    if (!*pattern) continue;
    auto glob = shell::Glob::compile(pattern);
    ASSERT_TRUE(glob) << pattern;
    EXPECT_EQ(glob->matches(text), matches) << pattern << " ~ " << text;
  }
  EXPECT_FALSE(shell::Glob::compile(""));
}

TEST(ShellGrant, MainWindowHoldsTheTwelveAreasAndNothingElse) {
  // Twelve areas in the expected map below, and their counts add up to the 127 entries:
  // 9+3+4+27+5+22+2+8+1+12+4+30 = 127.
  auto grant = run::main_window_grant();
  EXPECT_EQ(grant.allowed.size(), 127u);
  EXPECT_TRUE(grant.denied.empty());
  EXPECT_FALSE(grant.app_permissions);
  std::map<std::string, int> per_area;
  for (const auto& [name, entries] : grant.allowed) {
    // The area is the text before the first '|', so "fs|read_text_file" counts under "fs". A name
    // with no '|' gets npos from find, and substr then keeps the whole name.
    per_area[name.substr(0, name.find('|'))]++;
    for (const auto& entry : entries) {
      // Each entry must name exactly one window pattern, and that pattern must be the literal
      // "main".
      ASSERT_EQ(entry.windows.size(), 1u);
      EXPECT_EQ(entry.windows[0].pattern(), "main");
    }
  }
  const std::map<std::string, int> expected = {
      {"app", 9},  {"dialog", 3},    {"event", 4},     {"fs", 27},   {"image", 5},    {"menu", 22},
      {"opener", 2}, {"path", 8},    {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 30}};
  EXPECT_EQ(per_area, expected);
  // Only the text-file operations carry command scopes.
  EXPECT_EQ(grant.allowed["fs|read_text_file"].back().scope, 1);
  EXPECT_EQ(grant.allowed["fs|write_text_file"].back().scope, 2);
}

// The shell as the headless transport drives it: local calls from window "main".
class HeadlessGrant : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical gives the real, link-free spelling of the temp folder, so paths built from home
    // match the real paths that the file operations judge.
    home = fs::canonical(temp.path());
    env::set("HOME", home.string());
    // An empty XDG_DATA_HOME falls back to $HOME/.local/share under the XDG rules, which is where
    // the tests below put the application data. An empty XDG_CONFIG_HOME likewise leads to
    // $HOME/.config, where user-dirs.dirs is written next.
    env::set("XDG_DATA_HOME", "");
    env::set("XDG_CONFIG_HOME", "");
    fs::create_directories(home / "Docs");
    // The documents folder is pointed at $HOME/Docs, the folder the tests read from and write
    // into.
    write(home / ".config" / "user-dirs.dirs",
          "# written by a test\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n");
    shell::Builder builder;
    builder.plugin(shell::plugins::opener())
        .plugin(shell::plugins::dialog())
        .plugin(shell::plugins::fs())
        .invoke_handler([](const shell::AppHandle&, shell::CommandCall& call) {
          // Returning false leaves every other name for the plug-ins and the grant to answer. This
          // hook answers only the one command, with an empty array, as answers[13] checks.
          if (call.name != "list_translation_tasks") return false;
          call.reply.ok(json::array());
          return true;
        });
    // The optional lets the App be built inside SetUp, after the environment above is in place,
    // rather than when the fixture is constructed.
    app.emplace(std::move(builder).build(run::inner({})));
  }

  // Runs calls through the transport; answers the replies by id, in order.
  std::vector<Answer> run_lines(const std::vector<json>& calls) {
    // Each call gets its index as its id. Replies can then be put back in call order whatever
    // order they come out in.
    std::stringstream input;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      json line = calls[i];
      line["id"] = i;
      input << line.dump() << "\n";
    }
    std::stringstream output;
    // The input stream ends after the last call, which the loop takes as a close request, so
    // run_headless returns once every line is answered.
    EXPECT_EQ(shell::run_headless(*app, input, output), 0);
    std::vector<Answer> answers(calls.size());
    std::string line;
    // The first output line is the ready event, not a reply.
    std::getline(output, line);  // ready
    while (std::getline(output, line)) {
      auto reply = json::parse(line);
      // at() throws on an id outside the calls sent, so a stray reply fails the test instead of
      // writing past the vector.
      auto& answer = answers.at(reply["id"].get<std::size_t>());
      answer.ok = reply.contains("ok");
      answer.value = answer.ok ? reply["ok"] : reply["err"];
    }
    return answers;
  }

  test_helpers::TempDir temp;
  fs::path home;
  std::optional<shell::App> app;
};

// The calls mix what the interface needs (title, theme, version, reading the shared prefs and the
// documents, the app's own command) with operations the grant leaves out. Each refusal is checked
// by its exact message.
TEST_F(HeadlessGrant, WhatTheUiReliesOnRunsAndTheRestIsRefusedByName) {
  auto group = home / "Library/Group Containers/group.com.tolvane.translate.shared/prefs.json";
  write(group, "{\"a\":1}");
  // The non-ASCII text checks that file contents come back byte for byte through JSON.
  write(home / "Docs" / "note.txt", "a note — 注");
  auto answers = run_lines({
      {{"cmd", "plugin:window|set_title"}, {"args", {{"value", "Übersetzer"}}}},
      {{"cmd", "plugin:window|title"}},
      {{"cmd", "plugin:window|set_theme"}, {"args", {{"theme", "dark"}}}},
      {{"cmd", "plugin:app|set_app_theme"}, {"args", {{"theme", nullptr}}}},
      {{"cmd", "plugin:window|theme"}},
      {{"cmd", "plugin:app|version"}},
      {{"cmd", "plugin:window|set_size"}, {"args", {{"value", {{"width", 1}, {"height", 1}}}}}},
      {{"cmd", "plugin:app|app_hide"}},
      {{"cmd", "plugin:opener|open_path"}, {"args", {{"path", "/tmp"}}}},
      {{"cmd", "plugin:opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}},
      {{"cmd", "plugin:fs|read_text_file"}, {"args", {{"path", group.string()}}}},
      {{"cmd", "plugin:fs|read_text_file"}, {"args", {{"path", (home / "Docs/note.txt").string()}}}},
      {{"cmd", "plugin:fs|read_text_file"}, {"args", {{"path", "/etc/hostname"}}}},
      {{"cmd", "list_translation_tasks"}},
      {{"cmd", "plugin:dialog|message"}, {"args", {{"message", "hi"}}}},
  });
  // Indices follow the call order above: 0 to 5 run; 6 to 8 are refused by the ACL; 9 is refused
  // by the opener's address scope; 10 and 11 are reads inside the file scope; 12 is a read outside
  // it; 13 is the app command; 14 is the dialog.
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[1].value, "Übersetzer");
  EXPECT_TRUE(answers[2].ok);
  EXPECT_TRUE(answers[3].ok);
  EXPECT_EQ(answers[4].value, nullptr);  // null follows the system again
  // The version string is checked as returned, not derived here.
  EXPECT_EQ(answers[5].value, "1.4.4");
  EXPECT_EQ(answers[6].value, "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(answers[7].value, "Command plugin:app|app_hide not allowed by ACL");
  EXPECT_EQ(answers[8].value, "Command plugin:opener|open_path not allowed by ACL");
  EXPECT_FALSE(answers[9].ok);
  // The file: scheme is outside the opener's allowed schemes; see AddressesMatchTheirSchemeOnly.
  EXPECT_EQ(answers[9].value, "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(answers[10].value, "{\"a\":1}");
  EXPECT_EQ(answers[11].value, "a note — 注");
  EXPECT_FALSE(answers[12].ok);
  EXPECT_EQ(answers[12].value, "forbidden path: /etc/hostname");
  EXPECT_EQ(answers[13].value, json::array());
  // Without a window a dialog cannot be shown, and it does not pretend it was.
  EXPECT_FALSE(answers[14].ok);
}

TEST_F(HeadlessGrant, FileOperationsJudgeTheRealPathOfWhatTheyOpen) {
  // The data folder under the XDG default data home, where task files are granted.
  auto data = home / ".local/share/com.tolvane.translate";
  write(data / "tasks/t1/source.png", "png");
  // A link inside the granted folder that points at /etc, so "out/hostname" is spelled inside the
  // scope but really lies outside it.
  fs::create_symlink("/etc", data / "tasks/t1/out");
  fs::create_directories(home / "outside-of-docs");
  // A FIFO has no writer here, so a read that opened it and blocked would hang the test. Answer 3
  // must come back refused instead.
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0600), 0);
  const std::string docs = (home / "Docs").string();
  auto read = [](const std::string& path) {
    return json{{"cmd", "plugin:fs|read_text_file"}, {"args", {{"path", path}}}};
  };
  auto answers = run_lines({
      read((data / "tasks/t1/source.png").string()),
      read((data / "tasks/t1/out/hostname").string()),                        // a link out
      read((data / "../../../../../etc/hostname").string()),                  // dot-dot
      read((data / "fifo").string()),                                         // answered, no hang
      read(data.string()),                                                    // a folder
      read("tasks/t1/source.png"),                                            // relative
      read(docs + std::string("/a\0b", 4)),                                   // NUL
      {{"cmd", "plugin:fs|write_text_file"}, {"args", {{"path", docs + "/new.txt"}, {"contents", "x"}}}},
      {{"cmd", "plugin:fs|write_text_file"}, {"args", {{"path", "/etc/new.txt"}, {"contents", "x"}}}},
      {{"cmd", "plugin:fs|exists"}, {"args", {{"path", docs + "/new.txt"}}}},
      {{"cmd", "plugin:fs|exists"}, {"args", {{"path", docs + "/none.txt"}}}},
      {{"cmd", "plugin:fs|exists"}, {"args", {{"path", "/etc/hostname"}}}},
  });
  EXPECT_EQ(answers[0].value, "png");
  // Refused are: the link out, the dot-dot path, the fifo, the folder, the relative path, the NUL
  // path, the write under /etc and exists on /etc/hostname. Answer 7, the write into Docs, is not
  // in this list.
  for (int refused : {1, 2, 3, 4, 5, 6, 8, 11}) {
    EXPECT_FALSE(answers[refused].ok) << refused << " " << answers[refused].value;
  }
  // The embedded NUL makes a path that no file system call could open; its message is checked
  // exactly.
  EXPECT_EQ(answers[6].value, "file name contained an unexpected NUL byte");
  EXPECT_TRUE(answers[7].ok) << answers[7].value;
  // The write in answer 7 really created the file, so exists sees it afterwards.
  EXPECT_EQ(answers[9].value, true);
  EXPECT_EQ(answers[10].value, false);
  // The refused write left nothing behind on disk.
  EXPECT_FALSE(fs::exists("/etc/new.txt"));
}

// A data home that is a link to a folder outside the home folder: $APPDATA is its real
// folder, so files in it are reached by either spelling, and a link out of it still is not.
TEST_F(HeadlessGrant, ALinkedDataHomeStillReachesItsFiles) {
  test_helpers::TempDir elsewhere;
  // canonical, so real_share is the real folder that the link below points to.
  auto real_share = fs::canonical(elsewhere.path()) / "share";
  write(real_share / "com.tolvane.translate/tasks/t1/page.txt", "page");
  // A link out to /etc inside the real data folder, read in answer 2 through the linked spelling.
  fs::create_symlink("/etc", real_share / "com.tolvane.translate/tasks/t1/out");
  fs::create_directory_symlink(real_share, home / "linked-share");
  // The data home is given by its linked spelling. Answers 0 and 1 show that both the linked and
  // the real spelling reach the same file.
  env::set("XDG_DATA_HOME", (home / "linked-share").string());
  auto read = [](const fs::path& path) { return fs_call("read_text_file", path); };
  auto answers = run_lines({
      read(home / "linked-share/com.tolvane.translate/tasks/t1/page.txt"),
      read(real_share / "com.tolvane.translate/tasks/t1/page.txt"),
      read(home / "linked-share/com.tolvane.translate/tasks/t1/out/hostname"),
  });
  EXPECT_EQ(answers[0].value, "page");
  EXPECT_EQ(answers[1].value, "page");
  EXPECT_FALSE(answers[2].ok) << answers[2].value;
}

// Through a link to "/" inside the data folder, a file outside answers as a missing one
// does, for the file operations and for the asset protocol, so nothing outside can be
// probed; a missing file inside still answers as missing.
TEST_F(HeadlessGrant, OutsideTheScopeAnExistingAndAMissingFileAnswerAlike) {
  test_helpers::TempDir elsewhere;
  const auto outside = fs::canonical(elsewhere.path());
  write(outside / "present.txt", "secret");
  fs::create_directories(outside / "folder");
  auto data = home / ".local/share/com.tolvane.translate";
  fs::create_directories(data / "tasks");
  // A link to "/" inside the data folder: any absolute path can be spelled through it.
  fs::create_directory_symlink("/", data / "link_root");
  auto through_link = [&](const std::string& name) {
    // relative_path() drops the leading "/", so "/tmp/x" becomes "tmp/x". Joined under link_root,
    // it then resolves through the link back to the outside folder.
    return (data / "link_root" / outside.relative_path() / name).string();
  };
  // The probes cover a present file, missing files at several depths, a path below a file, and a
  // dot-dot through a missing folder. All of them must get the same refusal, so none can be told
  // apart.
  const std::vector<std::string> probes = {
      through_link("present.txt"), through_link("missing.txt"), through_link("folder/missing.txt"),
      through_link("missing/deeper.txt"), through_link("present.txt/below"),
      through_link("missing/../present.txt"),
  };
  std::vector<json> calls;
  for (const auto& path : probes) {
    calls.push_back(fs_call("exists", path));
    calls.push_back(fs_call("read_text_file", path));
    // The write targets path + "/x", which is why the expected refusal at op 2 carries the "/x"
    // suffix.
    calls.push_back(
        {{"cmd", "plugin:fs|write_text_file"}, {"args", {{"path", path + "/x"}, {"contents", "x"}}}});
  }
  const std::string missing_inside = (data / "tasks/none.txt").string();
  calls.push_back(fs_call("exists", missing_inside));
  calls.push_back(fs_call("read_text_file", missing_inside));
  auto answers = run_lines(calls);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    for (std::size_t op = 0; op < 3; ++op) {
      // Three answers per probe in push order: op 0 is exists, 1 is read_text_file, 2 is
      // write_text_file. Probe 2's read, for example, is at index 2*3+1 = 7.
      const auto& answer = answers[i * 3 + op];
      EXPECT_FALSE(answer.ok) << probes[i] << " " << op;
      EXPECT_EQ(answer.value, "forbidden path: " + probes[i] + (op == 2 ? "/x" : "")) << op;
    }
  }
  // Inside the scope, a missing file answers as missing: exists gives false and the read gives the
  // open error. Outside, it got the forbidden refusal.
  EXPECT_EQ(answers[probes.size() * 3].value, false);
  EXPECT_EQ(answers[probes.size() * 3 + 1].value,
            "failed to open " + missing_inside + ": No such file or directory (os error 2)");

  // The asset protocol answers 403 for a refusal and 404 for a missing file.
  const shell::Scope assets{app->context().asset_scope, {}};
  const auto variables = shell::scope::path_variables(app->handle());
  for (const auto& path : probes) {
    auto opened = shell::scope::open_for_reading(path, {&assets}, variables);
    ASSERT_FALSE(opened) << path;
    // For assets the refusal kind, not the message, tells the two apart: Forbidden is the 403
    // case, NotFound the 404 case.
    EXPECT_EQ(opened.error().refusal, shell::scope::Refusal::Forbidden) << path;
  }
  auto missing = shell::scope::open_for_reading(missing_inside, {&assets}, variables);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().refusal, shell::scope::Refusal::NotFound);
}

// A home folder whose name holds "*" grants its own files and not a sibling that the
// star would match.
TEST_F(HeadlessGrant, AStarInTheHomeFolderIsNoPattern) {
  test_helpers::TempDir parent;
  const auto root = fs::canonical(parent.path());
  // "home*" is a real folder name here. "home-other" and "home*x" are siblings that a glob "home*"
  // would also match.
  write(root / "home*/note.txt", "mine");
  write(root / "home-other/note.txt", "theirs");
  write(root / "home*x/note.txt", "theirs too");
  env::set("HOME", (root / "home*").string());
  auto read = [](const fs::path& path) { return fs_call("read_text_file", path); };
  auto answers = run_lines({
      read(root / "home*/note.txt"),
      read(root / "home-other/note.txt"),
      read(root / "home*x/note.txt"),
      fs_call("exists", root / "home-other"),
      fs_call("exists", root / "home*"),
  });
  EXPECT_EQ(answers[0].value, "mine");
  // Its name fits the star, yet it is refused, because the home folder is compared as literal
  // text.
  EXPECT_EQ(answers[1].value, "forbidden path: " + (root / "home-other/note.txt").string());
  EXPECT_EQ(answers[2].value, "forbidden path: " + (root / "home*x/note.txt").string());
  EXPECT_EQ(answers[3].value, "forbidden path: " + (root / "home-other").string());
  // The home folder itself is granted, so exists on it answers true rather than being refused.
  EXPECT_EQ(answers[4].value, true);
}

TEST(ShellScope, PatternsThatDoNotResolveMatchNothing) {
  shell::scope::Variables variables{{"$APPDATA", "/data/app"}};
  auto data = shell::scope::expand("$APPDATA/**", variables);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->folder, fs::path("/data/app"));
  EXPECT_EQ(data->glob, "/**");
  // A variable with no value in the table resolves to nothing, and so does a pattern that is not
  // an absolute path here.
  EXPECT_EQ(shell::scope::expand("$DOWNLOAD/**", variables), std::nullopt);
  EXPECT_EQ(shell::scope::expand("C:/ProgramData/com.tolvane.translate/**", variables), std::nullopt);
  // Patterns that do not resolve drop out of the scope instead of matching everything or a
  // relative spelling. Only the $APPDATA pattern grants anything.
  shell::Scope scope{{"$DOWNLOAD/**", "C:/ProgramData/com.tolvane.translate/**", "$APPDATA/**"}, {}};
  EXPECT_FALSE(shell::scope::allows({&scope}, variables, "/"));
  EXPECT_FALSE(shell::scope::allows({&scope}, variables, "./C:/ProgramData/com.tolvane.translate/x"));
  EXPECT_TRUE(shell::scope::allows({&scope}, variables, "/data/app/x"));
  shell::Scope denied{{"/data/**"}, {"/data/app/**"}};
  // A denied pattern wins over an allowed one that covers the same path.
  EXPECT_FALSE(shell::scope::allows({&denied}, variables, "/data/app/x"));
}

// A variable's folder is taken as it is written, glob characters and all; only the
// pattern after it is a glob.
TEST(ShellScope, AVariableIsALiteralFolder) {
  const shell::scope::Variables variables{{"$HOME", "/x/home*"}, {"$APPDATA", "/"}};
  const shell::Scope home{{"$HOME", "$HOME/*.txt", "$HOME/docs/**"}, {}};
  const shell::Scope root{{"$APPDATA/etc/**"}, {}};
  const std::pair<const char*, bool> home_cases[] = {
      {"/x/home*", true},          {"/x/home*/a.txt", true},     {"/x/home*/docs/b/c", true},
      {"/x/home*/docs", true},     {"/x/home*/b/a.txt", false},  {"/x/home-other", false},
      {"/x/home-other/a.txt", false}, {"/x/home*x/a.txt", false}, {"/x/home*x", false},
      {"/x/home", false},          {"/x/home*/a.png", false},    {"/x", false},
  };
  for (const auto& [path, allowed] : home_cases) {
    EXPECT_EQ(shell::scope::allows({&home}, variables, path), allowed) << path;
  }
  EXPECT_TRUE(shell::scope::allows({&root}, variables, "/etc/passwd"));
  EXPECT_FALSE(shell::scope::allows({&root}, variables, "/etcetera/passwd"));
}

TEST(ShellScope, AddressesMatchTheirSchemeOnly) {
  auto grant = run::main_window_grant();
  const auto& opener = grant.global_scopes.at("opener");
  // The allowed addresses cover the http, https, mailto and tel schemes.
  for (const char* yes : {"https://example.org/a/b?c", "http://x", "mailto:a@b", "tel:+1"}) {
    EXPECT_TRUE(shell::scope::address_allowed(opener, yes)) << yes;
  }
  // The scheme must match exactly: upper-case "HTTPS" is refused, and so are a bare path and the
  // other schemes.
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://x", "/tmp/x"}) {
    EXPECT_FALSE(shell::scope::address_allowed(opener, no)) << no;
  }
}
