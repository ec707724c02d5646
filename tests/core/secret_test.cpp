// Secrets: the owner's memory is left out of core dumps and forked children and wiped
// when it is reused; password keywords and the masks of texts that hold passwords.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/qvsecret.h"
#include "tests/support/bounded.h"
#include "tests/support/coredump.h"

namespace {

bool allZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != '\0') return false;
  return true;
}

}  // namespace

TEST(Secret, ItsPagesAreLeftOutOfCoreDumpsAndForkedChildren) {
  QVSecret secret("Pa55-core-dump");
  ASSERT_EQ(secret.view(), "Pa55-core-dump");
  std::string flags = vmFlagsOf(secret.c_str());
  ASSERT_FALSE(flags.empty()) << "no mapping holds the secret";
  EXPECT_NE(flags.find(" dd "), std::string::npos) << "dumped with the process: " << flags;
  EXPECT_NE(flags.find(" wf "), std::string::npos) << "copied into forked children: " << flags;

  // A copy is a secret of its own, in pages of its own.
  QVSecret copy(secret);  // NOLINT(performance-unnecessary-copy-initialization): the copy is tested
  EXPECT_EQ(copy.view(), secret.view());
  EXPECT_NE(copy.c_str(), secret.c_str());
  EXPECT_TRUE(leftOutOfCoreDumps(copy.c_str()));

  // A forked child (a helper process, a crash handler) finds nothing of it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(allZero(secret.c_str(), secret.size()) ? 0 : 1);
  std::optional<int> status = waitForChild(child);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the child saw the secret";
}

TEST(Secret, OldBytesAreWipedWhenTheSecretChanges) {
  QVSecret secret("a-long-first-secret");
  const char* bytes = secret.c_str();
  secret.assign("ab");  // fits the same pages
  ASSERT_EQ(secret.c_str(), bytes);
  EXPECT_EQ(secret.view(), "ab");
  EXPECT_TRUE(allZero(bytes + 2, 18)) << "the first secret's tail is still there";

  secret.assign("abcdef");
  secret.truncate(3);
  EXPECT_EQ(secret.view(), "abc");
  EXPECT_TRUE(allZero(bytes + 3, 4));

  // A value taken from the secret itself.
  secret.assign(secret.view().substr(1));
  EXPECT_EQ(secret.view(), "bc");

  std::string longer(10000, 'x');  // does not fit: new pages, the old ones are released
  ASSERT_TRUE(secret.assign(longer));
  EXPECT_EQ(secret.view(), longer);
  EXPECT_TRUE(leftOutOfCoreDumps(secret.c_str()));

  QVSecret moved(std::move(secret));
  EXPECT_EQ(moved.size(), 10000u);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): what a move leaves is tested
  EXPECT_STREQ(secret.c_str(), "");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_STREQ(moved.c_str(), "");

  char buffer[8] = "secret";
  qvWipe(buffer, sizeof buffer);
  EXPECT_TRUE(allZero(buffer, sizeof buffer));
}

TEST(Secret, ResizeGivesRoomToWriteInPlace) {
  QVSecret secret;
  char* room = secret.resize(5);
  ASSERT_NE(room, nullptr);
  EXPECT_TRUE(allZero(room, 6));
  std::copy_n("hello", 5, room);
  EXPECT_EQ(secret.view(), "hello");
  EXPECT_EQ(secret.c_str()[5], '\0');
}

TEST(Secret, PasswordKeywords) {
  for (const char* k :
       {"PASSWORD", "password", "Pwd", "PWD", "POP3PASSWORD", "pop3pwd", "PASSWORD ", " pwd "})
    EXPECT_TRUE(isPasswordKeyword(k)) << k;
  for (const char* k : {"PASS", "PWDX", "POP3", "USERID", "", "XPWD", "PASS WORD", "UID"})
    EXPECT_FALSE(isPasswordKeyword(k)) << k;
}

TEST(Secret, TextsAreMaskedWhereverAPasswordAttributeStands) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"PASSWORD=value", "PASSWORD=****"},
      {"pwd=a;b", "pwd=****"},  // an item's whole value
      {"PASSWORD = value", "PASSWORD =****"},
      {"Datasource=X;PWD=value", "Datasource=X;PWD=****"},
      {"Datasource=X;PWD=value;UID=u", "Datasource=X;PWD=****;UID=u"},
      {"DSN=X; Pwd = v;UID=u", "DSN=X; Pwd =****;UID=u"},
      {"DSN=X;PWD={va;lue};UID=u", "DSN=X;PWD=****;UID=u"},
      {"DSN=X;POP3PASSWORD=v", "DSN=X;POP3PASSWORD=****"},
      {"TRIGGER(60),PWD(x),PASSWORD=y", "TRIGGER(60),PWD(x),PASSWORD=****"},
      {"DSN=X;XPWD=v;MYPASSWORD=w", "DSN=X;XPWD=v;MYPASSWORD=w"},
      {"Subject=forgotten password", "Subject=forgotten password"},
      {"DSN=X;PWD=", "DSN=X;PWD=****"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qvMaskSecrets(c.text), c.masked) << c.text;
}
