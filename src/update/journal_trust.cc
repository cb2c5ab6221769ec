// The journal's trust rule: who could have written a file, against who
// could have written the archive.
#include "update/journal_trust.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "support/terminal_text.h"

namespace {

// This process's own groups decide for its own user; anyone else's come
// from the user database, and a user it does not know is in no group but
// none.
bool in_group(uid_t user, gid_t group) {
  if (user == geteuid()) {
    // Whether getgroups lists the effective group is left to the system, so that group is compared
    // separately first.
    if (getegid() == group) return true;
    // A size of zero only asks for the number of groups and stores nothing.
    int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    // The second call returns how many entries it stored; a failure gives -1, so the loop below
    // runs zero times and the answer is false.
    count = getgroups(static_cast<int>(groups.size()), groups.data());
    for (int index = 0; index < count; index++)
      if (groups[static_cast<size_t>(index)] == group) return true;
    return false;
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  char lines[4096];
  // An unknown user is reported as success with found left null, so both are tested. The strings
  // of entry lie in lines and last only as long as that buffer.
  if (getpwuid_r(user, &entry, lines, sizeof lines, &found) != 0 || found == nullptr)
    return false;
  if (found->pw_gid == group) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the list is too small, getgrouplist returns -1 and sets count to the number needed. For a
  // user in 100 groups the first call fails with count at 100, and the second fills the resized
  // list.
  if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) == -1) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) == -1)
      return false;
  }
  for (int index = 0; index < count; index++)
    if (groups[static_cast<size_t>(index)] == group) return true;
  return false;
}

}  // namespace

bool user_could_write(uid_t user, const struct stat& archive) {
  if (user == 0 || user == archive.st_uid || (archive.st_mode & S_IWOTH)) return true;
  // The group lookup comes last, so an archive with mode 0644 is decided without asking the user
  // database.
  return (archive.st_mode & S_IWGRP) && in_group(user, archive.st_gid);
}

JournalDistrust journal_distrust(const struct stat& journal, const struct stat& archive,
                                 bool count_links) {
  if (count_links && journal.st_nlink != 1) return JournalDistrust::kSecondLink;
  if (journal.st_dev != archive.st_dev) return JournalDistrust::kOtherDevice;
  // The owner counts whatever the journal's mode is, since an owner can change the mode. With an
  // archive of 0644 owned by 4242, a journal owned by 4343 stops here unless 4343 is the archive's
  // group-independent writer, root.
  if (!user_could_write(journal.st_uid, archive))
    return JournalDistrust::kOwnerCannotWrite;
  bool anyone_could = (archive.st_mode & S_IWOTH) != 0;
  // Groups are compared by number, not by their members. A journal of mode 0620 and group 50
  // passes against an archive of 0664 and group 50, but not against group 51, nor against 0644.
  if ((journal.st_mode & S_IWGRP) && !anyone_could &&
      !((archive.st_mode & S_IWGRP) && archive.st_gid == journal.st_gid))
    return JournalDistrust::kGroupCannotWrite;
  if ((journal.st_mode & S_IWOTH) && !anyone_could)
    return JournalDistrust::kOthersMayWrite;
  return JournalDistrust::kTrusted;
}

namespace {

// The user's name, shown safely, into name; false where the database has
// none.
bool name_of(uid_t user, char* name, size_t size) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char lines[4096];
  if (getpwuid_r(user, &entry, lines, sizeof lines, &found) != 0 || found == nullptr)
    return false;
  // The name is copied out because found points into lines, which ends with this function; a long
  // one is cut to size - 1 bytes.
  snprintf(name, size, "%s", shown_text(stderr, found->pw_name));
  return true;
}

// "NAME (uid N)", or "uid N" for a user without a name.
void describe_maker(uid_t user, char* text, size_t size) {
  char name[128];
  if (name_of(user, name, sizeof name))
    snprintf(text, size, "%s (uid %u)", name, static_cast<unsigned>(user));
  else
    snprintf(text, size, "uid %u", static_cast<unsigned>(user));
}

// "group NAME (gid N)", or "group N" for a group without a name.
void describe_group(gid_t group, char* text, size_t size) {
  struct group entry;
  struct group* found = nullptr;
  char lines[4096];
  if (getgrgid_r(group, &entry, lines, sizeof lines, &found) == 0 && found != nullptr)
    snprintf(text, size, "group %s (gid %u)", shown_text(stderr, found->gr_name),
             static_cast<unsigned>(group));
  else
    snprintf(text, size, "group %u", static_cast<unsigned>(group));
}

}  // namespace

void describe_user(uid_t user, char* text, size_t size) {
  char name[128];
  if (name_of(user, name, sizeof name))
    snprintf(text, size, "%s, uid %u", name, static_cast<unsigned>(user));
  else
    snprintf(text, size, "uid %u", static_cast<unsigned>(user));
}

void describe_distrust(JournalDistrust why, const struct stat& journal,
                       const char* archive, char* text, size_t size) {
  // A name from name_of has at most 127 bytes, and " (uid 4294967295)" adds 17, so 160 holds the
  // longest user text.
  char user[160], group[160];
  describe_maker(journal.st_uid, user, sizeof user);
  describe_group(journal.st_gid, group, sizeof group);
  switch (why) {
    case JournalDistrust::kTrusted: snprintf(text, size, "%s", ""); break;
    case JournalDistrust::kSecondLink:
      snprintf(text, size, " with %lu names, where a journal has one",
               static_cast<unsigned long>(journal.st_nlink));
      break;
    case JournalDistrust::kOtherDevice:
      snprintf(text, size, " on another device than %s", archive);
      break;
    case JournalDistrust::kOwnerCannotWrite:
      snprintf(text, size, " made by %s, who cannot write %s", user, archive);
      break;
    case JournalDistrust::kGroupCannotWrite:
      snprintf(text, size, " that %s may write, which cannot write %s", group, archive);
      break;
    case JournalDistrust::kOthersMayWrite:
      snprintf(text, size, " that anyone may write, though not anyone can write %s",
               archive);
      break;
  }
}
