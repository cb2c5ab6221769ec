// libFuzzer target: every command handler on one mutated archive, in process.
//
// Input: [flags byte][operand byte][archive bytes...]. The flags byte gives
// the option modifiers (each command keeps those it accepts), the operand
// byte picks member operands and the position member from a small pool.
// A fatal report for bad input is an expected end: fatal_exit jumps back
// here. What counts as a finding is a crash, a sanitizer report, a hang, a
// leak, or one of the checks below failing (abort). x, q and r run twice,
// serially and on worker threads, and the two runs must agree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/member_writer.h"
#include "archive/run_flags.h"
#include "archive/selection.h"
#include "commands/commands.h"
#include "driver/command_table.h"
#include "options/run_options.h"
#include "support/fatal.h"
#include "support/signals.h"
#include "support/thread_counts.h"
#include "update/journal.h"
#include "update/journal_identity.h"

namespace {

constexpr const char* kArchive = "lib.a";

// Files that r and q add, and names that operands may give.
struct SourceFile {
  const char* path;
  const char* contents;
};
constexpr SourceFile kSources[] = {
    {"a.o", "A"},  // odd size: a pad byte
    {"b.o", "bbbb"},
    {"foo.o", ""},  // empty
    {"name_of_17_chars", "long name\n"},
    {"with space.o", "sp"},  // stored in the long form
    {"dir/a.o", "nested"},   // matched by its last component
    {"missing.o", nullptr},  // never exists: r and q warn
};
constexpr int kPoolSize = sizeof kSources / sizeof kSources[0];

std::string root_dir;   // private directory of this process
std::string work_dir;   // root/work: the archive and the source files
std::string temp_path;  // root/tmp: temp_dir, must stay empty
int original_dir = -1;  // where the fuzzer runs; give artifact_prefix absolute
sigjmp_buf fatal_jump;
bool keep_diagnostics = false;

// The GNU form: clang keeps noreturn in the function type, as fatal_exit has it.
// support/fatal.h gives the rule that makes the jump safe; call_handler
// resets the records that the commands keep instead of stack objects.
__attribute__((noreturn)) void jump_back(int /*status*/) { siglongjmp(fatal_jump, 1); }

[[noreturn]] void check_failed(const char* what, const char* command) {
  dprintf(2, "fuzz check failed after %s: %s\n", command, what);
  abort();
}

std::set<std::string> entries(const std::string& path) {
  std::set<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int listing = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = atoi(entry->d_name);
      if (fd != listing) fds.insert(fd);
    }
    closedir(dir);
  }
  return fds;
}

std::string descriptor_target(int fd) {
  char target[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd == -1 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

std::string read_file(const char* path) {
  std::string bytes;
  int fd = open(path, O_RDONLY);
  if (fd == -1) return "(missing)";
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<size_t>(got));
  close(fd);
  return bytes;
}

void make_sources() {
  mkdir("dir", 0755);
  for (const SourceFile& source : kSources)
    if (source.contents != nullptr)
      write_file(source.path, reinterpret_cast<const uint8_t*>(source.contents),
                 strlen(source.contents));
}

// Bit N of the flags byte asks for the modifier kFlagLetters[N] (a wins
// over b); the parser's own table decides which of them the command keeps.
constexpr char kFlagLetters[] = "abcoTuv";

// The command's own bit plus the modifiers it accepts, as the command line
// would leave them.
uint32_t flags_for(const CommandRow& command, uint8_t byte) {
  if (byte & 0x01) byte &= ~0x02;
  uint32_t wanted = 0;
  for (int bit = 0; kFlagLetters[bit] != '\0'; bit++)
    if (byte & (1u << bit)) wanted |= find_modifier(kFlagLetters[bit])->sets;
  return command.bit | (wanted & allowed_with(command));
}

// The operand byte: bits 0-2 the count, bits 3-5 the first pool entry,
// bits 6-7 the stride through the pool.
std::vector<std::string> pick_operands(uint8_t byte, bool needs_one) {
  int count = byte & 7;
  if (count == 0 && needs_one) count = 1;
  int start = (byte >> 3) & 7;
  int stride = 1 + (byte >> 6);
  std::vector<std::string> operands;
  for (int i = 0; i < count; i++)
    operands.push_back(kSources[(start + i * stride) % kPoolSize].path);
  return operands;
}

struct Run {
  int status = 0;
  bool fatal = false;
};

// The selection code keeps an index of the last operand list it saw, keyed
// on the list's address, for the rest of the process. A new process starts
// without one; here the index is dropped through the selection interface
// itself: index a list of its own, then compact it, which forgets it.
void forget_operand_index() {
  static char empty[] = "";
  static char* own_list[] = {empty, nullptr};
  take_matching_operand(own_list);
  remaining_operands(own_list);
  own_list[0] = empty;
}

Run call_handler(command_fn handler, uint32_t flags,
                 const std::vector<std::string>& operands, const char* position) {
  static std::vector<std::string> text;
  static std::vector<char*> list;
  text = operands;
  list.clear();
  for (std::string& operand : text) list.push_back(operand.data());
  list.push_back(nullptr);
  forget_operand_index();

  option_flags = flags;
  archive_run_flags_reset();
  fatal_hook = nullptr;
  release_terminating_signals();  // x's, when a fatal report left it
  temp_dir = temp_path.c_str();
  position_operand = position;
  position_name = position;

  std::set<int> before = open_descriptors();
  Run run;
  if (sigsetjmp(fatal_jump, 1) == 0) {
    run.status = handler(list.data());
  } else {
    run.fatal = true;
  }
  fflush(stdout);
  // Temporary files live until the process ends, by design; any other
  // descriptor still open after a command that returned is a leak.
  for (int fd : open_descriptors()) {
    if (before.count(fd)) continue;
    std::string target = descriptor_target(fd);
    if (!run.fatal && target.rfind(temp_path + "/", 0) != 0) {
      dprintf(2, "descriptor %d left open: %s\n", fd, target.c_str());
      check_failed("a descriptor left open", "a command");
    }
    close(fd);
  }
  if (!entries(temp_path).empty()) check_failed("a temporary file left", "a command");
  return run;
}

struct Command {
  const CommandRow* row;
  char name[2];
  command_fn handler;
  uint32_t bit;
  bool updates;
};

// The parser's commands, those that only read first; the commands that
// need member operands are the ones that change the archive.
std::vector<Command> commands_in_run_order() {
  std::vector<Command> commands;
  for (bool updates : {false, true})
    for (const CommandRow& row : command_rows())
      if (row.needs_members == updates)
        commands.push_back({.row = &row,
                            .name = {row.letter, '\0'},
                            .handler = row.handler,
                            .bit = row.bit,
                            .updates = updates});
  return commands;
}

// The archive itself may come or go (q and r create it); nothing else may.
void check_work_dir_unchanged(std::set<std::string> expected, const char* command) {
  std::set<std::string> now = entries(work_dir);
  now.erase(kArchive);
  expected.erase(kArchive);
  if (now != expected) check_failed("the work directory changed", command);
  if (entries(root_dir) != std::set<std::string>{"tmp", "work"})
    check_failed("a file appeared beside the work directory", command);
}

struct Extraction {
  Run run;
  std::string out;   // the v lines
  std::string err;   // the warnings and the fatal report
  std::string tree;  // names, modes, dates under o, and bytes
};

// Closing the stream sets the text and its size.
std::string take_stream(FILE* stream, char** text, size_t* size) {
  fclose(stream);
  std::string taken(*text, *size);
  free(*text);
  return taken;
}

// call_handler with standard output and error caught in memory.
Run call_capturing(command_fn handler, uint32_t flags,
                   const std::vector<std::string>& operands, const char* position,
                   std::string* out, std::string* err) {
  char* out_text = nullptr;
  char* err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  FILE* saved_out = stdout;
  FILE* saved_err = stderr;
  stdout = open_memstream(&out_text, &out_size);
  stderr = open_memstream(&err_text, &err_size);
  if (stdout == nullptr || stderr == nullptr) abort();
  Run run = call_handler(handler, flags, operands, position);
  *out = take_stream(stdout, &out_text, &out_size);
  *err = take_stream(stderr, &err_text, &err_size);
  stdout = saved_out;
  stderr = saved_err;
  return run;
}

// x runs in a directory of its own below the work directory, its output
// caught in memory. threads is the count AR_EXTRACT_THREADS would force: 1
// extracts in this thread alone, more forces the workers from the first
// member on.
Extraction extract_once(const Command& command, uint32_t flags,
                        const std::vector<std::string>& operands, int threads) {
  forced_extract_threads = threads;
  mkdir("ext", 0755);
  if (chdir("ext") != 0) abort();
  archive_path = "../lib.a";
  Extraction extraction;
  extraction.run = call_capturing(command.handler, flags, operands, nullptr,
                                  &extraction.out, &extraction.err);
  if (chdir(work_dir.c_str()) != 0) abort();
  for (const std::string& name : entries(work_dir + "/ext")) {
    std::string path = work_dir + "/ext/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
      check_failed("x made something other than a regular file", "x");
    extraction.tree += name + " " + std::to_string(status.st_mode) + " " +
                       ((flags & OPT_KEEP_DATE) ? std::to_string(status.st_mtime) : "") +
                       "\n" + read_file(path.c_str()) + "\n";
  }
  std::error_code ignored;
  std::filesystem::remove_all(work_dir + "/ext", ignored);
  archive_path = kArchive;
  forced_extract_threads = NO_FORCED_THREADS;
  return extraction;
}

// x serially and on worker threads must give the same files and output.
Run run_extract(const Command& command, uint32_t flags,
                const std::vector<std::string>& operands) {
  Extraction serial = extract_once(command, flags, operands, 1);
  Extraction threaded = extract_once(command, flags, operands, 3);
  if (keep_diagnostics) fputs(serial.err.c_str(), stderr);
  if (serial.run.status != threaded.run.status ||
      serial.run.fatal != threaded.run.fatal || serial.out != threaded.out ||
      serial.err != threaded.err || serial.tree != threaded.tree)
    check_failed("x on threads differs from serial x", "x");
  return serial.run;
}

constexpr const char* kJournal = "lib.a.ar-journal";

// The update again on the old archive, "killed" as it removes its journal,
// then a t, which must recover. The journal is first left whole, cut short
// or with one byte changed (by the fuzzer's bytes): whole, the t must give
// back the old archive byte for byte (or keep the new one of a rewrite that
// shrank it, which was done); otherwise the archive must be the old or the
// new one, never a mixture, or stay struck as the kill left it.
void check_recovery(const Command& command, uint32_t flags,
                    const std::vector<std::string>& operands, const char* position,
                    const std::string& old_bytes, uint8_t flag_byte,
                    uint8_t operand_byte) {
  write_file(kArchive, reinterpret_cast<const uint8_t*>(old_bytes.data()),
             old_bytes.size());
  // Every other input as on a file system that names no archive, so that
  // the journal's proof alone tells the archive.
  journal_identity_unreported = ((flag_byte + operand_byte) & 1) != 0;
  journal_kept_at_finish = true;
  Run update = call_handler(command.handler, flags, operands, position);
  journal_kept_at_finish = false;
  // As the kill left it, its signature struck; the new archive is those
  // bytes with the signature that the update would have written back last.
  std::string left_bytes = read_file(kArchive);
  std::string new_bytes = left_bytes;
  if (new_bytes.compare(0, 8, "!<busy>\n") == 0) new_bytes.replace(0, 8, "!<arch>\n");
  if (access(kJournal, F_OK) != 0) {
    journal_identity_unreported = false;
    return;
  }
  if (update.fatal) check_failed("a journal kept after a failed update", command.name);

  std::string journal = read_file(kJournal);
  int how = (flag_byte ^ operand_byte) % 3;
  size_t at =
      journal.empty() ? 0 : (size_t{operand_byte} * 7919 + flag_byte) % journal.size();
  if (how == 1) journal.resize(at);
  if (how == 2 && !journal.empty()) journal[at] = static_cast<char>(journal[at] ^ 0x5a);
  if (how != 0) {
    // In place, so that the journal stays where the run made it.
    int fd = open(kJournal, O_WRONLY | O_TRUNC);
    if (fd == -1 ||
        write(fd, journal.data(), journal.size()) != static_cast<ssize_t>(journal.size()))
      abort();
    close(fd);
  }
  // The old archive need not read to its end (q reads no member).
  call_handler(cmd_list, OPT_LIST, {}, nullptr);
  journal_identity_unreported = false;
  std::string after = read_file(kArchive);
  // A shrinking rewrite is done once the archive has its new length; any
  // other journal found whole gives the old archive back. An append never
  // shrinks the archive; q that rewrites a System V archive without its
  // symbol table can.
  const std::string& whole = new_bytes.size() < old_bytes.size() ? new_bytes : old_bytes;
  if (how == 0 && (after != whole || access(kJournal, F_OK) == 0))
    check_failed("the recovery did not give back the old archive", command.name);
  // A journal that was changed stops the recovery as damaged: the archive
  // stays as the kill left it, struck, which no reader takes for whole.
  if (after != old_bytes && after != new_bytes && after != left_bytes)
    check_failed("the recovery left neither the old nor the new archive", command.name);
  unlink(kJournal);
}

struct Update {
  Run run;
  std::string out;
  std::string err;
  std::string archive;
};

// One run of q or r on a fresh copy of the input archive (none when it is
// missing), its output caught in memory. threads is the count AR_THREADS
// would force.
Update update_once(const Command& command, uint32_t flags,
                   const std::vector<std::string>& operands, const char* position,
                   const uint8_t* archive, size_t size, bool archive_missing,
                   int threads) {
  if (archive_missing)
    unlink(kArchive);
  else
    write_file(kArchive, archive, size);
  forced_threads = threads;
  Update update;
  update.run = call_capturing(command.handler, flags, operands, position, &update.out,
                              &update.err);
  forced_threads = NO_FORCED_THREADS;
  update.archive = read_file(kArchive);
  return update;
}

// q and r serially and with their member files opened and read on worker
// threads must give the same archive and output.
Run run_update(const Command& command, uint32_t flags,
               const std::vector<std::string>& operands, const char* position,
               const uint8_t* archive, size_t size, bool archive_missing) {
  Update serial =
      update_once(command, flags, operands, position, archive, size, archive_missing, 1);
  Update threaded =
      update_once(command, flags, operands, position, archive, size, archive_missing, 3);
  if (keep_diagnostics) fputs(serial.err.c_str(), stderr);
  if (serial.run.status != threaded.run.status ||
      serial.run.fatal != threaded.run.fatal || serial.out != threaded.out ||
      serial.err != threaded.err || serial.archive != threaded.archive)
    check_failed("an update on threads differs from the serial update", command.name);
  return threaded.run;
}

void run_command(const Command& command, const uint8_t* archive, size_t size,
                 bool archive_missing, uint8_t flag_byte, uint8_t operand_byte) {
  if (archive_missing)
    unlink(kArchive);
  else if (command.updates || command.bit == OPT_LIST)
    write_file(kArchive, archive, size);
  std::set<std::string> files = entries(work_dir);

  uint32_t flags = flags_for(*command.row, flag_byte);
  bool positioned = flags & (OPT_AFTER | OPT_BEFORE);
  const char* position =
      positioned ? kSources[(operand_byte >> 5) % kPoolSize].path : nullptr;
  std::vector<std::string> operands = pick_operands(operand_byte, command.updates);
  archive_path = kArchive;

  bool pooled_update = command.bit == OPT_QUICK_APPEND || command.bit == OPT_REPLACE;
  Run run = command.bit == OPT_EXTRACT ? run_extract(command, flags, operands)
            : pooled_update ? run_update(command, flags, operands, position, archive,
                                         size, archive_missing)
                            : call_handler(command.handler, flags, operands, position);
  check_work_dir_unchanged(files, command.name);

  // A run that ended on a fatal report leaves the archive as it found it.
  if (command.updates && run.fatal && !archive_missing &&
      read_file(kArchive) != std::string(reinterpret_cast<const char*>(archive), size))
    check_failed("a failed update changed the archive", command.name);

  // A rewrite that succeeded keeps only whole members and writes well-formed
  // new ones, so the result must read to its end without a format fault.
  bool rewrote =
      command.bit == OPT_DELETE || command.bit == OPT_MOVE || command.bit == OPT_REPLACE;
  if (rewrote && !run.fatal && access(kArchive, F_OK) == 0) {
    Run reread = call_handler(cmd_list, OPT_LIST, {}, nullptr);
    if (reread.fatal || reread.status != 0)
      check_failed("the rewritten archive does not read back", command.name);
  }
  if (command.updates && !run.fatal && !archive_missing)
    check_recovery(command, flags, operands, position,
                   std::string(reinterpret_cast<const char*>(archive), size), flag_byte,
                   operand_byte);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  keep_diagnostics = getenv("AR_FUZZ_DIAGNOSTICS") != nullptr;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ar-fuzz.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  root_dir = pattern;
  work_dir = root_dir + "/work";
  temp_path = root_dir + "/tmp";
  mkdir(work_dir.c_str(), 0755);
  mkdir(temp_path.c_str(), 0700);
  original_dir = open(".", O_RDONLY | O_DIRECTORY);
  if (original_dir == -1 || chdir(work_dir.c_str()) != 0) abort();
  make_sources();
  // The fuzzer reads its inputs by the paths it was given.
  if (fchdir(original_dir) != 0) abort();
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root_dir, ignored);
  });

  // Member contents go to /dev/null; diagnostics too, through the stdio
  // stream only, so that the fuzzer's and the sanitizers' reports on
  // descriptor 2 still show.
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);
  if (!keep_diagnostics) stderr = fopen("/dev/null", "w");
  fatal_exit = jump_back;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t flag_byte = data[0];
  uint8_t operand_byte = data[1];
  // Bit 7 of the flags byte: no archive at all (q and r create one, the
  // others report the missing file).
  bool archive_missing = flag_byte & 0x80;
  if (chdir(work_dir.c_str()) != 0) abort();
  write_file(kArchive, data + 2, size - 2);
  static const std::vector<Command> commands = commands_in_run_order();
  for (const Command& command : commands)
    run_command(command, data + 2, size - 2, archive_missing, flag_byte, operand_byte);
  if (fchdir(original_dir) != 0) abort();
  return 0;
}
