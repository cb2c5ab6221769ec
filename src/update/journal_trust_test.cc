// Unit tests of the journal's trust rule: whoever could have written the
// journal must be able to write the archive.
#include "update/journal_trust.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct stat file(uid_t uid, gid_t gid, mode_t mode, nlink_t links = 1, dev_t device = 7) {
  struct stat status {};
  status.st_uid = uid;
  status.st_gid = gid;
  status.st_mode = S_IFREG | mode;
  status.st_nlink = links;
  status.st_dev = device;
  return status;
}

// Made-up users that the user database does not know: in no group but
// their own process's, so only the archive's owner, root and the write
// bits for others decide for them.
constexpr uid_t kOwner = 4242, kOther = 4343;

TEST(JournalTrustTest, AJournalIsTrustedWhenNobodyElseCouldHaveWrittenIt) {
  struct Case {
    const char* label;
    struct stat journal;
    struct stat archive;
    JournalDistrust expected;
  } cases[] = {
      {"the archive owner's", file(kOwner, kOwner, 0600), file(kOwner, kOwner, 0644),
       JournalDistrust::kTrusted},
      {"root's", file(0, 0, 0600), file(kOwner, kOwner, 0644), JournalDistrust::kTrusted},
      {"read and execute bits", file(kOwner, kOwner, 0755), file(kOwner, kOwner, 0644),
       JournalDistrust::kTrusted},
      {"another user's", file(kOther, kOther, 0600), file(kOwner, kOwner, 0644),
       JournalDistrust::kOwnerCannotWrite},
      {"another user's, the archive others may write", file(kOther, kOther, 0600),
       file(kOwner, kOwner, 0666), JournalDistrust::kTrusted},
      {"a group that may write the archive", file(kOwner, 50, 0620),
       file(kOwner, 50, 0664), JournalDistrust::kTrusted},
      {"a group that may not", file(kOwner, 51, 0620), file(kOwner, 50, 0664),
       JournalDistrust::kGroupCannotWrite},
      {"the archive's group, which may not write it", file(kOwner, 50, 0620),
       file(kOwner, 50, 0644), JournalDistrust::kGroupCannotWrite},
      {"anyone may write it", file(kOwner, kOwner, 0602), file(kOwner, kOwner, 0644),
       JournalDistrust::kOthersMayWrite},
      {"anyone may write both", file(kOwner, kOwner, 0602), file(kOwner, kOwner, 0666),
       JournalDistrust::kTrusted},
      {"a second name", file(kOwner, kOwner, 0600, 2), file(kOwner, kOwner, 0644),
       JournalDistrust::kSecondLink},
      {"another device", file(kOwner, kOwner, 0600, 1, 8), file(kOwner, kOwner, 0644),
       JournalDistrust::kOtherDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(journal_distrust(c.journal, c.archive), c.expected);
  }
  // A journal not yet linked into place has no name to count.
  EXPECT_EQ(
      journal_distrust(file(kOwner, kOwner, 0600, 0), file(kOwner, kOwner, 0644), false),
      JournalDistrust::kTrusted);
}

TEST(JournalTrustTest, ThisProcessesOwnGroupsCount) {
  struct stat archive = file(kOwner, getegid(), 0664);
  EXPECT_TRUE(user_could_write(geteuid(), archive));
  EXPECT_FALSE(user_could_write(kOther, file(kOwner, getegid() + 1, 0664)));
}

}  // namespace
