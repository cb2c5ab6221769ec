// "@FILE" arguments expanded: the words split and unquoted, nested files,
// the loop and depth checks.
#include "driver/response_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/fatal.h"
#include "support/io.h"
#include "support/terminal_text.h"

namespace {

// The vector being built; plain data, since a report may end the run.
struct ArgumentList {
  char** words;
  int count;
  int capacity;
};

// The files being read, outermost first: one met again is a loop.
struct FileIdentity {
  dev_t device;
  ino_t inode;
};
FileIdentity files_being_read[kResponseFileDepthLimit];
int reading_depth = 0;

// The expanded vector, held for the whole run like argv itself. The run
// changes it in place (operands are taken out as they match), so a second
// copy behind its null entry keeps every word in reach of one pointer.
char** expanded_arguments = nullptr;

bool add_argument(ArgumentList* list, char* word);

void append_word(ArgumentList* list, char* word) {
  // One slot more for the terminating null entry.
  if (list->count + 1 >= list->capacity) {
    list->capacity = list->capacity * 2 + 16;
    list->words = static_cast<char**>(
        xrealloc(list->words, sizeof(char*) * static_cast<size_t>(list->capacity)));
  }
  list->words[list->count++] = word;
  list->words[list->count] = nullptr;
}

// What the response files of this run have held and given so far.
size_t bytes_read = 0;
size_t words_given = 0;

[[noreturn]] void fail_to_read(const char* name) {
  fatal_with_errno("%s: cannot read response file", shown_text(stderr, name));
}

[[noreturn]] void fail_too_many_bytes(const char* name) {
  fatal_with_text("%s: response files hold more than %zu bytes", shown_text(stderr, name),
                  kResponseFileByteLimit);
}

// Opens a response file for reading. A FIFO's open waits for a writer, as
// its reads wait for more, so that a list that comes late is read whole
// (a pipe, "@/dev/stdin" or a shell's "@<(...)", has its writer already).
int open_response_file(const char* name, struct stat* status) {
  int fd =
      retry_interrupted([name] { return open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC); });
  if (fd == -1 || fstat(fd, status) == -1) fail_to_read(name);
  if (S_ISDIR(status->st_mode)) {
    errno = EISDIR;
    fail_to_read(name);
  }
  return fd;
}

// Reads the file to its end, but no more than budget bytes and one: the
// caller tells by the length that it held too much. The text is
// NUL-terminated; *length excludes the NUL.
char* read_to_end(int fd, const char* name, size_t size_hint, size_t budget,
                  size_t* length) {
  size_t capacity = (size_hint < budget ? size_hint : budget) + 1;
  char* text = static_cast<char*>(xalloc(capacity + 1));
  size_t used = 0;
  for (;;) {
    if (used == capacity) {
      if (used > budget) break;
      capacity = capacity <= budget / 2 ? capacity * 2 : budget + 1;
      text = static_cast<char*>(xrealloc(text, capacity + 1));
    }
    ssize_t got =
        retry_interrupted([&] { return read(fd, text + used, capacity - used); });
    if (got == -1) fail_to_read(name);
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  text[used] = '\0';
  *length = used;
  return text;
}

// The whole file, NUL-terminated; *length excludes the NUL. The file counts
// as being read from here until add_argument has added its words. A regular
// file larger than the run may still read is refused before it is read.
char* read_response_file(const char* name, size_t* length) {
  struct stat status;
  int fd = open_response_file(name, &status);
  for (int depth = 0; depth < reading_depth; depth++)
    if (files_being_read[depth].device == status.st_dev &&
        files_being_read[depth].inode == status.st_ino)
      fatal_with_text("%s: response file includes itself", shown_text(stderr, name));
  if (reading_depth == kResponseFileDepthLimit)
    fatal_with_text("%s: response files nested more than %d deep",
                    shown_text(stderr, name), kResponseFileDepthLimit);
  files_being_read[reading_depth++] = {status.st_dev, status.st_ino};

  size_t budget = kResponseFileByteLimit - bytes_read;
  size_t size = S_ISREG(status.st_mode) ? static_cast<size_t>(status.st_size) : 0;
  if (size > budget) fail_too_many_bytes(name);
  char* text = read_to_end(fd, name, size, budget, length);
  close(fd);
  if (*length > budget) fail_too_many_bytes(name);
  bytes_read += *length;
  if (memchr(text, '\0', *length) != nullptr)
    fatal_with_text("%s: NUL byte in response file", shown_text(stderr, name));
  return text;
}

// Counts a word that a response file gave, a further "@FILE" included, so
// that files that name each other many times come to an end.
void count_word(const char* name) {
  if (++words_given > kResponseFileWordLimit)
    fatal_with_text("%s: response files give more than %zu words",
                    shown_text(stderr, name), kResponseFileWordLimit);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits text into words, each built in a scratch buffer (no word is
// longer than the text) and then given an allocation of its own.
void add_words_of(ArgumentList* list, const char* name, const char* text, size_t length) {
  char* scratch = static_cast<char*>(xalloc(length + 1));
  const char* in = text;
  const char* end = text + length;
  while (in < end) {
    if (is_blank(*in)) {
      in++;
      continue;
    }
    size_t used = 0;
    char quote = 0;
    for (; in < end && (quote != 0 || !is_blank(*in)); in++) {
      if (*in == '\\' && in + 1 < end) {
        scratch[used++] = *++in;
      } else if (quote != 0 && *in == quote) {
        quote = 0;
      } else if (quote == 0 && (*in == '\'' || *in == '"')) {
        quote = *in;
      } else {
        scratch[used++] = *in;
      }
    }
    if (quote != 0)
      fatal_with_text("%s: unterminated quote in response file",
                      shown_text(stderr, name));
    count_word(name);
    char* word = static_cast<char*>(xalloc(used + 1));
    memcpy(word, scratch, used);
    word[used] = '\0';
    if (!add_argument(list, word)) free(word);
  }
  free(scratch);
}

// "@FILE" is read when no file of that whole name exists and FILE does (a
// FILE that is there but cannot be looked at is an error of its own).
bool names_a_response_file(const char* word) {
  struct stat status;
  if (word[0] != '@' || lstat(word, &status) == 0) return false;
  if (stat(word + 1, &status) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// Returns whether the list keeps word itself (false: it was a response
// file, whose words it got instead).
bool add_argument(ArgumentList* list, char* word) {
  if (!names_a_response_file(word)) {
    append_word(list, word);
    return true;
  }
  size_t length = 0;
  char* text = read_response_file(word + 1, &length);
  add_words_of(list, word + 1, text, length);
  free(text);
  reading_depth--;
  return false;
}

}  // namespace

char** expand_response_files(int* argc, char** argv) {
  bool any = false;
  for (int index = 1; index < *argc; index++) any = any || argv[index][0] == '@';
  if (!any) return argv;
  bytes_read = 0;
  words_given = 0;
  ArgumentList list = {nullptr, 0, 0};
  append_word(&list, argv[0]);
  for (int index = 1; index < *argc; index++) add_argument(&list, argv[index]);
  *argc = list.count;
  size_t size = sizeof(char*) * static_cast<size_t>(list.count + 1);
  expanded_arguments = static_cast<char**>(xalloc(2 * size));
  memcpy(expanded_arguments, list.words, size);
  memcpy(expanded_arguments + list.count + 1, list.words, size);
  free(list.words);
  return expanded_arguments;
}
