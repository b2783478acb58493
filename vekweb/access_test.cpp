// Tests of vekweb's access settings.
#include "vekweb/access.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vekweb {
namespace {

namespace fs = std::filesystem;

// Runs LoadAccess on real files: open access, both sources merged, and settings that are refused.
// SetUp makes a fresh directory for each test, Write puts the token file there and returns its
// path, and TearDown deletes the directory. A second Write in the same test replaces the earlier
// text.
class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vekweb-access-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template is a writable array and is
    // copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& text) {
    const auto p = dir_ / "tokens";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(TokenFile, NeitherSettingLeavesAccessOpen) {
  auto s = LoadAccess("", "");
  EXPECT_FALSE(s.options);
  EXPECT_EQ(s.error, "");
}

TEST_F(TokenFile, TokenSettingAndFileTogether) {
  auto s = LoadAccess("from-flag", Write("# ops\nalpha\nro:viewer\n\nbeta\n"));
  ASSERT_TRUE(s.options) << s.error;
  const auto& t = s.options->tokens;
  // from-flag, alpha, viewer and beta; the comment and the blank line add nothing.
  EXPECT_EQ(t.Size(), 4u);
  for (const char* rw : {"from-flag", "alpha", "beta"}) {
    ASSERT_NE(t.Match(rw), nullptr) << rw;
    EXPECT_FALSE(t.Match(rw)->readOnly) << rw;
  }
  ASSERT_NE(t.Match("viewer"), nullptr);
  EXPECT_TRUE(t.Match("viewer")->readOnly);
  EXPECT_EQ(s.options->cookie, "vekweb_token");
  EXPECT_EQ(LoadAccess("only-this", "").options->tokens.Size(), 1u);
}

TEST_F(TokenFile, SettingsThatCannotBeUsedNameNoToken) {
  struct Case {
    std::string name, token, file;
    std::string error;  // prefix
  } cases[] = {
      {"token with a blank", "my secret", "", "token: a token is one or more visible"},
      {"missing file", "", (fs::temp_directory_path() / "vekweb-no-such-tokens").string(),
       "tokenfile: open "},
      {"bad line", "", "<file>good-one\nmy secret\n", "tokenfile: "},
      {"only comments", "", "<file># none yet\n\n", "tokenfile: "},
      {"larger than 1 MiB", "", "<file>" + std::string(1024 * 1024 + 1, 'a'), "tokenfile: "},
      {"a directory", "", "<dir>", "tokenfile: "},
  };
  for (const auto& c : cases) {
    std::string file = c.file;
    // The marker is six characters long; what follows it becomes the file's text.
    if (file.rfind("<file>", 0) == 0) file = Write(file.substr(6));
    if (file == "<dir>") file = dir_.string();
    auto s = LoadAccess(c.token, file);
    EXPECT_FALSE(s.options) << c.name;
    EXPECT_EQ(s.error.rfind(c.error, 0), 0u) << c.name << ": " << s.error;
    // Two cases contain "my secret", one as the setting and one as a file line; neither error may
    // repeat it.
    EXPECT_EQ(s.error.find("secret"), std::string::npos) << c.name << ": " << s.error;
  }
}

}  // namespace
}  // namespace vekweb
