/*
 * Runs StaticFiles on a real folder tree in a temporary directory, with ordinary files, links, a
 * fifo and an oversized file. Serve either fills the Response and returns true, or returns false
 * and leaves it alone, and the tests check both sides. The fixture builds a new tree for each test
 * and removes it afterwards, so a test may rename or delete folders freely. WebRootExposes is
 * checked on the same tree, while FilePathOf and ContentTypeOf are checked on text alone.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvu::http {
namespace {

namespace fs = std::filesystem;

// A web root with the kinds of entry a request may meet, beside a file outside it:
//   <tmp>/secret.txt           outside the root
//   <tmp>/web/...              the root
class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    char tmpl[] = "/tmp/korvu-static-XXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = dir_ + "/web";
    Write(dir_ + "/secret.txt", "secret");
    Write(root_ + "/index.html", "<h1>home</h1>");
    Write(root_ + "/app.js", "let a = 1;");
    Write(root_ + "/style.CSS", "body {}");
    Write(root_ + "/logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
    Write(root_ + "/blob.bin", "raw");
    Write(root_ + "/name with space.txt", "spaced");
    Write(root_ + "/sub/index.html", "sub home");
    Write(root_ + "/sub/page.html", "sub page");
    Write(root_ + "/.hidden", "hidden");
    Write(root_ + "/.git/config", "[core]");
    fs::create_directories(root_ + "/empty");
    // A relative link is resolved from the folder that holds it, so this one stays inside the root
    // and the next one climbs out to secret.txt.
    fs::create_symlink("app.js", root_ + "/link-in.js");
    fs::create_symlink("../secret.txt", root_ + "/link-out.txt");
    fs::create_symlink(dir_ + "/secret.txt", root_ + "/link-abs.txt");
    fs::create_symlink("..", root_ + "/up");
    // On Linux /proc/self/root leads to the process's own root directory, so this link reaches
    // /etc through a special link, not a plain path.
    fs::create_symlink("/proc/self/root/etc", root_ + "/proc-etc");
    // A plain open of a fifo for reading waits for a writer, and none ever comes here, so code
    // that opened it that way would hang the test.
    mkfifo((root_ + "/fifo").c_str(), 0600);
    // A sparse file one byte over the cap: it takes no room on disk.
    const int fd = ::open((root_ + "/big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(::ftruncate(fd, StaticFiles::kMaxFileBytes + 1), 0);
    ::close(fd);
  }
  ~StaticFilesTest() override {
    std::error_code ec;
    // Removes the links themselves and does not follow them, so /etc is not touched. The
    // error_code form reports failure without throwing, which matters because an exception leaving
    // a destructor ends the program.
    fs::remove_all(dir_, ec);
  }

  // Creates the parent folders first, so callers can name a file at any depth. The stream is a
  // temporary that closes at the end of its statement, so the text is in the file when Write
  // returns.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string dir_, root_;
};

// Dot segments are refused, not resolved: /sub/%2e%2e/index.html would stay inside the root and
// still gets nothing. The %252e row guards against decoding twice, since a second pass would turn
// %2e%2e into two dots. A folder answers with its index.html when the target ends in a slash, so
// /sub/ is served and /sub is not.
TEST_F(StaticFilesTest, ServesFilesUnderTheRootOnly) {
  const StaticFiles files(root_);
  const struct {
    const char* method;
    const char* target;
    const char* body;  // nullptr: not served
    const char* type;
  } cases[] = {
      {"GET", "/", "<h1>home</h1>", "text/html; charset=utf-8"},
      {"GET", "/index.html", "<h1>home</h1>", "text/html; charset=utf-8"},
      {"GET", "/?player=7", "<h1>home</h1>", "text/html; charset=utf-8"},
      {"GET", "/app.js?v=3#top", "let a = 1;", "text/javascript; charset=utf-8"},
      {"GET", "/style.CSS", "body {}", "text/css; charset=utf-8"},
      {"GET", "/blob.bin", "raw", "application/octet-stream"},
      {"GET", "/name%20with%20space.txt", "spaced", "text/plain; charset=utf-8"},
      {"GET", "/%61pp.js", "let a = 1;", "text/javascript; charset=utf-8"},
      {"GET", "//sub//page.html", "sub page", "text/html; charset=utf-8"},
      {"GET", "/sub/", "sub home", "text/html; charset=utf-8"},
      {"GET", "/link-in.js", "let a = 1;", "text/javascript; charset=utf-8"},
      {"HEAD", "/app.js", "let a = 1;", "text/javascript; charset=utf-8"},
      // other methods keep their answers
      {"POST", "/index.html", nullptr, nullptr},
      {"PUT", "/index.html", nullptr, nullptr},
      {"OPTIONS", "/", nullptr, nullptr},
      {"get", "/index.html", nullptr, nullptr},
      // no such file, and folders are never listed
      {"GET", "/missing.html", nullptr, nullptr},
      {"GET", "/sub", nullptr, nullptr},
      {"GET", "/empty/", nullptr, nullptr},
      {"GET", "/index.html/", nullptr, nullptr},
      // the way out, plain and encoded
      {"GET", "/../secret.txt", nullptr, nullptr},
      {"GET", "/sub/../../secret.txt", nullptr, nullptr},
      {"GET", "/%2e%2e/secret.txt", nullptr, nullptr},
      {"GET", "/%2E%2E%2Fsecret.txt", nullptr, nullptr},
      {"GET", "/..%2fsecret.txt", nullptr, nullptr},
      {"GET", "/..%5csecret.txt", nullptr, nullptr},
      {"GET", "/%252e%252e/secret.txt", nullptr, nullptr},
      {"GET", "/sub/%2e%2e/index.html", nullptr, nullptr},
      {"GET", "/./index.html", nullptr, nullptr},
      {"GET", "/index.html%00.png", nullptr, nullptr},
      {"GET", "/%zz", nullptr, nullptr},
      {"GET", "/app.js%", nullptr, nullptr},
      {"GET", "/app.js%6", nullptr, nullptr},
      {"GET", "http://127.0.0.1/index.html", nullptr, nullptr},
      {"GET", "*", nullptr, nullptr},
      {"GET", "", nullptr, nullptr},
      // links that leave the root, and hidden names
      {"GET", "/link-out.txt", nullptr, nullptr},
      {"GET", "/link-abs.txt", nullptr, nullptr},
      {"GET", "/up/secret.txt", nullptr, nullptr},
      {"GET", "/proc-etc/hostname", nullptr, nullptr},
      {"GET", "/.hidden", nullptr, nullptr},
      {"GET", "/.git/config", nullptr, nullptr},
      {"GET", "/%2ehidden", nullptr, nullptr},
      // not regular files, or too large
      {"GET", "/fifo", nullptr, nullptr},
      {"GET", "/big.bin", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response res;
    // A value that no reply here uses, so a refused request that touched the status would show.
    res.status = 999;
    const bool served = files.Serve(c.method, c.target, res);
    // Has to stop the test on a mismatch: if a row with a null body were served, the comparison
    // below would read through a null pointer.
    ASSERT_EQ(served, c.body != nullptr);
    if (!served) {
      EXPECT_EQ(res.status, 999) << "a request that is not served leaves the reply alone";
      EXPECT_TRUE(res.body.empty());
      continue;
    }
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.content_type, c.type);
  }
}

// A bad root is reported by the constructor, before any request, with the path and the system's
// reason in the message.
TEST_F(StaticFilesTest, TheRootMustBeAnOpenableFolder) {
  const struct {
    std::string root;
    const char* reason;
  } cases[] = {
      {dir_ + "/nothing-here", "No such file or directory"},
      {root_ + "/index.html", "Not a directory"},
      {"", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    try {
      StaticFiles files(c.root);
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("web root " + c.root + ": "), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  // A relative root is taken from the working directory, as the server's other paths are.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is restored right after the
  // construction. Serve then runs from the old directory, which shows that the relative root was
  // fixed when the object was made and is not looked up from wherever the process stands later.
  fs::current_path(dir_);
  const StaticFiles relative("web");
  fs::current_path(before);
  Response res;
  EXPECT_TRUE(relative.Serve("GET", "/sub/page.html", res));
  EXPECT_EQ(res.body, "sub page");
}

// The folder is looked up per request: a deploy that renames a new folder into place, or
// switches a link, is served from the next request on; a removed folder serves nothing.
TEST_F(StaticFilesTest, ServesWhateverFolderThePathNamesNow) {
  // Gives a refusal a text of its own, so that it cannot be confused with the content of a file.
  const auto served = [](const StaticFiles& files) {
    Response res;
    return files.Serve("GET", "/app.js", res) ? res.body : std::string("(none)");
  };
  const StaticFiles files(root_);
  EXPECT_EQ(served(files), "let a = 1;");
  // The same object is used throughout. Had it kept the first folder open and served from that,
  // the next check would still read "let a = 1;" from web.old.
  fs::rename(root_, dir_ + "/web.old");
  Write(root_ + "/app.js", "let a = 2;");
  EXPECT_EQ(served(files), "let a = 2;") << "the new folder, not the one renamed away";
  fs::remove_all(root_);
  EXPECT_EQ(served(files), "(none)") << "the folder is gone";

  Write(dir_ + "/v1/app.js", "v1");
  Write(dir_ + "/v2/app.js", "v2");
  fs::create_directory_symlink("v1", dir_ + "/current");
  const StaticFiles linked(dir_ + "/current");
  EXPECT_EQ(served(linked), "v1");
  fs::create_directory_symlink("v2", dir_ + "/next");
  // Renaming over a link replaces it, so `current` exists at every moment. Creating the link again
  // under that name would fail because the name is taken.
  fs::rename(dir_ + "/next", dir_ + "/current");  // switched in one step
  EXPECT_EQ(served(linked), "v2");
}

// A root that would hand out the configuration file or the game files is found before
// anything is served, however it is spelled.
TEST_F(StaticFilesTest, ARootThatHoldsTheConfigurationOrTheGameFilesIsFound) {
  Write(dir_ + "/conf/server.yml", "Store:\n  Password: x\n");
  Write(dir_ + "/config/korvu/gameConf.json", "{}");
  Write(dir_ + "/config/korvu/art/a.png", "png");
  // Used as a root, this link is resolved and exposes the configuration. The row for root_ expects
  // an empty answer although the link lies inside it, so links below a root do not count as
  // exposure.
  fs::create_directory_symlink(dir_, dir_ + "/web/all");
  fs::create_directory_symlink(dir_, dir_ + "/top");
  const std::string config = dir_ + "/conf/server.yml", games = dir_ + "/config/korvu";
  const struct {
    std::string root;
    std::string exposed;
  } cases[] = {
      {dir_, config},
      {dir_ + "/web/..", config},
      {dir_ + "/top", config},
      {dir_ + "/web/all", config},
      {dir_ + "/conf", config},
      {dir_ + "/config", games},
      {dir_ + "/config/korvu", games},
      {dir_ + "/config/korvu/art", games},
      {dir_ + "/config/../config/korvu/", games},
      {root_, ""},
      {root_ + "/sub", ""},
      {dir_ + "/config-other", ""},  // a sibling whose name only begins the same
  };
  fs::create_directories(dir_ + "/config-other");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(WebRootExposes(c.root, {config, games}), c.exposed);
  }
  // A root that does not exist exposes nothing and raises no error here; the StaticFiles
  // constructor is what refuses it.
  EXPECT_EQ(WebRootExposes(dir_ + "/nothing-here", {config, games}), "");
}

// The result has no leading slash, repeated slashes collapse, and a trailing slash adds
// index.html: ///a//b/ becomes a/b/index.html. Query and fragment are cut off before dots are
// judged, so /a?b=../../c gives a. An encoded slash is refused, because decoding it would create a
// separator that the target did not show. A plus sign stays a plus.
TEST(FilePathOf, DecodesTheTargetIntoAPathBelowTheRoot) {
  const struct {
    const char* target;
    std::optional<std::string> path;
  } cases[] = {
      {"/", "index.html"},
      {"/a/b.js", "a/b.js"},
      {"/a/", "a/index.html"},
      {"///a//b/", "a/b/index.html"},
      {"/a%2Bb%20c.txt", "a+b c.txt"},
      {"/a+b", "a+b"},
      {"/caf%C3%A9.html", "caf\xC3\xA9.html"},
      {"/a?b=../../c", "a"},
      {"/a#../../c", "a"},
      {"/..", std::nullopt},
      {"/a/.", std::nullopt},
      {"/a/%2e%2E/b", std::nullopt},
      {"/a%2fb", std::nullopt},
      {"/a%5Cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%00", std::nullopt},
      {"/a%0a", std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%g0", std::nullopt},
      {"a.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(FilePathOf(c.target), c.path);
  }
}

// The type follows the last dot of the last path segment: archive.tar.gz is judged by gz, and
// dir.js/file has no extension. Whatever is not recognised becomes application/octet-stream.
TEST(ContentTypeOf, ByExtensionIgnoringCase) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/B.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"korvu.json", "application/json"},
      {"slot.proto", "text/plain; charset=utf-8"},
      {"shot.PNG", "image/png"},
      {"i.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff2", "font/woff2"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ContentTypeOf(c.path), c.type);
  }
}

}  // namespace
}  // namespace korvu::http
