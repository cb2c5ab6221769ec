// The index tool's run: the command line (-q and -f, which the archivers'
// index step passes, D and U, several archives), its usage text, --help
// and --version, and one update per archive.
#include "driver/ranlib_run.h"

#include <err.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "driver/environment.h"
#include "options/run_options.h"
#include "support/alloc.h"
#include "support/fatal.h"
#include "support/process_start.h"
#include "support/terminal_text.h"
#include "update/index_update.h"

#ifndef AR_VERSION
#error "AR_VERSION (the project version) must be defined by the build"
#endif

namespace {

void write_usage() {
  fprintf(stderr, "usage: %s [-DfqU] archive ...\n", program_invocation_short_name);
}

[[noreturn]] void usage_error() {
  write_usage();
  fatal_end(1);
}

void print_help(const char* tool_name) {
  printf(
      "usage: %s [-DfqU] archive ...\n"
      "       %s --help\n"
      "       %s --version\n"
      "\n"
      "Writes each archive's table of contents: a first member \"/\" naming, for\n"
      "every member that is an ELF relocatable object, the global and weak symbols\n"
      "it defines. Members that are not objects are kept and give no symbols.\n"
      "\n"
      "Options:\n"
      "  -D  deterministic: the table's header gets date 0, owner 0 and group 0\n"
      "  -f  the same update (what the archiver's s passes)\n"
      "  -q  the same update (what the archiver's index step passes)\n"
      "  -U  not deterministic, the default: the date of the run and the user's ids\n"
      "\n"
      "Environment:\n"
      "  SOURCE_DATE_EPOCH  latest date the table's header takes, in seconds since "
      "1970\n"
      "  AR_SYNC            \"1\": the update forced to the device as the archivers' "
      "are\n",
      tool_name, tool_name, tool_name);
}

bool answer_help_or_version(int argc, char** argv, const char* tool_name) {
  if (argc < 2) return false;
  if (strcmp(argv[1], "--help") == 0) {
    print_help(tool_name);
    return true;
  }
  if (strcmp(argv[1], "--version") != 0) return false;
  printf("%s %s\n", tool_name, AR_VERSION);
  return true;
}

void apply_option_letters(const char* letters) {
  for (const char* letter = letters; *letter != '\0'; letter++) {
    switch (*letter) {
      case 'D':
        option_flags = (option_flags | OPT_DETERMINISTIC) & ~OPT_NOT_DETERMINISTIC;
        break;
      case 'U':
        option_flags = (option_flags | OPT_NOT_DETERMINISTIC) & ~OPT_DETERMINISTIC;
        break;
      case 'f':
      case 'q': break;
      default: {
        char text[2] = {*letter, '\0'};
        warnx("invalid option -- '%s'", shown_text(stderr, text));
        usage_error();
      }
    }
  }
}

// Reads the options up to the first operand ("--" ends them too) and
// returns the index of the first archive. "--plugin NAME", which compiler
// drivers' wrappers pass, is taken and ignored.
int parse_options(int argc, char** argv) {
  int index = 1;
  for (; index < argc; index++) {
    const char* word = argv[index];
    if (word[0] != '-' || word[1] == '\0') break;
    if (strcmp(word, "--") == 0) return index + 1;
    if (strcmp(word, "--plugin") == 0) {
      if (++index == argc) {
        warnx("option '--plugin' requires an argument");
        usage_error();
      }
      continue;
    }
    if (strncmp(word, "--plugin=", 9) == 0) continue;
    if (word[1] == '-') {
      warnx("unrecognized option '%s'", shown_text(stderr, word));
      usage_error();
    }
    apply_option_letters(word + 1);
  }
  return index;
}

// The table header's date and owner: none under D; otherwise the run's
// date, no later than SOURCE_DATE_EPOCH, and the user's ids.
SymbolTableStamp table_stamp() {
  if (option_flags & OPT_DETERMINISTIC) return SymbolTableStamp{0, 0, 0};
  int64_t date = time(nullptr);
  if (source_date_epoch_set && source_date_epoch < date) date = source_date_epoch;
  return SymbolTableStamp{date, getuid() & 0xffffU, getgid() & 0xffffU};
}

int with_standard_output_checked(int status) {
  if (fflush(stdout) == 0 && !ferror(stdout)) return status;
  if (errno == 0) errno = standard_stream_was_closed(1) ? EBADF : EIO;
  warn("stdout");
  return 1;
}

}  // namespace

int run_ranlib(int argc, char** argv, const char* tool_name) {
  prepare_process();
  report_failed_operator_new();
  program_name = argc > 0 ? argv[0] : tool_name;
  if (answer_help_or_version(argc, argv, tool_name))
    return with_standard_output_checked(0);
  int first = parse_options(argc, argv);
  if (first >= argc) usage_error();
  if (!read_source_date_epoch()) usage_error();
  // As for the archivers, whose index step passes the environment on.
  read_sync_request();
  read_thread_counts();
  SymbolTableStamp stamp = table_stamp();
  for (int index = first; index < argc; index++) {
    archive_path = argv[index];
    index_archive(stamp);
  }
  return 0;
}
