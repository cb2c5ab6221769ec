// The end-to-end harness: the sandbox, the program runs, strace injection
// and the fixture builders.
#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

// Runs the archiver and other programs inside throwaway directories, captures what they print and
// how they end, and builds the archive bytes that results can be compared with. Every captured run
// ends in Sandbox::run_program; the other run functions choose the program, argument list,
// environment, user or tracer and pass them on. Runs as another user happen in a forked child,
// which sends the result back through a pipe. The member builders return plain strings that
// archive() joins after the magic line, with padding already added by each builder. A sandbox owns
// its directory and a tool log beside it, and its destructor removes both.
extern char** environ;

namespace e2e {

std::string ar_program() { return AR_UNDER_TEST; }
std::string ar_i686_program() { return AR_I686_UNDER_TEST; }
std::string deliverable_ppc() { return AR_DELIVERABLE_PPC; }
std::string deliverable_i686() { return AR_DELIVERABLE_I686; }
std::string index_tool() { return AR_INDEX_TOOL; }
std::string ar_with_index_tool() { return AR_WITH_INDEX_TOOL; }
std::string test_tool_dir() { return AR_TEST_TOOL_DIR; }
std::string configured_tool_dir() { return AR_CONFIGURED_TOOL_DIR; }

namespace {

// Directories that a test closed are opened for their owner before the
// walk enters them (it enters a directory after visiting it), so that
// remove_all reaches everything.
void remove_tree(const std::string& path) {
  namespace fs = std::filesystem;
  // The error_code overloads keep the filesystem calls from throwing on failure, which matters
  // because the Sandbox destructor calls this function.
  std::error_code ignored;
  auto open_up = [&](const fs::path& directory) {
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add, ignored);
  };
  // The iterator opens the root as soon as it is constructed, so the root has to be opened up
  // before the loop.
  open_up(path);
  // symlink_status does not follow links, so a link to a directory outside the tree leaves its
  // target's permissions alone.
  for (fs::recursive_directory_iterator entry(path, ignored), end; entry != end;
       entry.increment(ignored))
    if (entry->symlink_status(ignored).type() == fs::file_type::directory)
      open_up(entry->path());
  fs::remove_all(path, ignored);
}

// Starts from the runner's own environment, removes or fixes some variables, then applies the
// test's changes last so that they win. A change without a value removes the variable. The map
// leaves one entry per name, in sorted order.
std::vector<std::string> build_environment(const Env& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; entry++) {
    std::string text = *entry;
    size_t equals = text.find('=');
    // The first equals sign splits the entry, so "A=b=c" gives the name A and the value "b=c".
    // Entries without one are dropped.
    if (equals != std::string::npos)
      vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Values inherited from the runner would make results depend on who starts the tests.
  // Sandbox::ar puts FAKE_RANLIB_LOG back through the changes.
  for (const char* name : {"TMPDIR", "COMMAND_MODE", "LANG", "LANGUAGE",
                           "FAKE_RANLIB_LOG", "FAKE_RANLIB_END"})
    vars.erase(name);
  vars["TZ"] = "UTC";
  vars["LC_ALL"] = "C";
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

// Does a single read of at most 65536 bytes. End of file and errors append nothing, and
// run_program takes an unchanged length as the end of the stream.
void drain(int fd, std::string* into) {
  char buffer[65536];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) into->append(buffer, static_cast<size_t>(got));
}

}  // namespace

Sandbox::Sandbox() {
  const char* base = getenv("TEST_SANDBOX_ROOT");
  std::string pattern = std::string(base ? base : "/tmp") + "/ar-e2e.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
  // null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  dir_ = buffer.data();
  // The log sits next to the directory, not in it, so list() on the sandbox never shows it. That
  // is also why the destructor unlinks it separately.
  log_path_ = dir_ + ".tool-log";
}

Sandbox::~Sandbox() {
  remove_tree(dir_);
  unlink(log_path_.c_str());
}

// Absolute paths come back unchanged; anything else is taken from the sandbox directory.
std::string Sandbox::path(const std::string& relative) const {
  if (!relative.empty() && relative[0] == '/') return relative;
  return dir_ + "/" + relative;
}

void Sandbox::mkdir(const std::string& relative, unsigned mode) const {
  std::string full = path(relative);
  // The search starts past the sandbox's own prefix. For "a/b/c" the loop creates a and a/b with
  // 0755, and only c gets the requested mode. Parents that already exist make mkdir fail, which is
  // ignored.
  for (size_t slash = full.find('/', dir_.size() + 1); slash != std::string::npos;
       slash = full.find('/', slash + 1))
    ::mkdir(full.substr(0, slash).c_str(), 0755);
  ::mkdir(full.c_str(), mode);
  // The umask can strip bits from the mode given to mkdir, so it is set again exactly. This also
  // changes the mode of a directory that already existed.
  chmod(full.c_str(), mode);
}

void Sandbox::write(const std::string& relative, const std::string& bytes, unsigned mode,
                    int64_t mtime) const {
  std::string full = path(relative);
  size_t slash = full.rfind('/');
  // With the directory "/tmp/ar-e2e.Ab12Cd" (18 characters) and "sub/f", the last slash is at 22,
  // so substr(19, 3) yields "sub". A file directly in the sandbox has its slash at 18 and needs no
  // parent. An existing parent has its mode reset by mkdir, so restrict a directory only after
  // writing into it.
  if (slash > dir_.size()) mkdir(full.substr(dir_.size() + 1, slash - dir_.size() - 1));
  // Removing the old name first gives a new file: other hard links keep their content, a symlink
  // is replaced instead of followed, and a read-only file does not block the open.
  unlink(full.c_str());
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot write " << full << ": " << strerror(errno);
    return;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // The file is created with 0600 and gets its real mode only here, so the umask has no say in it.
  fchmod(fd, mode);
  close(fd);
  // The time is set last because writing the data would update it again. Only whole seconds are
  // stored.
  struct timeval times[2] = {{static_cast<time_t>(mtime), 0},
                             {static_cast<time_t>(mtime), 0}};
  utimes(full.c_str(), times);
}

// A file that cannot be opened reads as an empty string, just like an empty file; exists() tells
// the two apart.
std::string Sandbox::read(const std::string& relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Sandbox::exists(const std::string& relative) const {
  struct stat status;
  // lstat looks at the name itself, so a dangling symlink counts as existing.
  return lstat(path(relative).c_str(), &status) == 0;
}

std::vector<std::string> Sandbox::list(const std::string& relative) const {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path(relative).c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  // readdir returns names in no fixed order, so they are sorted to make comparisons stable. A
  // directory that cannot be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

// Forks, connects the three standard streams to pipes and runs the program in the sandbox
// directory. argv must include the zeroth argument, and program must be a path, since execve does
// not search PATH. Exit code 127 can also mean that the chdir or the exec failed.
Result Sandbox::run_program(const std::string& program,
                            const std::vector<std::string>& argv, const Env& env,
                            const std::string& stdin_bytes, int timeout_seconds) const {
  std::vector<std::string> environment = build_environment(env);
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe)) abort();
  pid_t child = fork();
  if (child == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must drop its copy of the stdin write end in particular, or it would never see end
    // of file on its own input.
    for (int fd :
         {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    if (chdir(dir_.c_str()) != 0) _exit(127);
    // The pointers borrow from argv and environment, which stay alive until execve replaces the
    // process. Both arrays need a closing null pointer.
    std::vector<char*> args, envp;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string& var : environment)
      envp.push_back(const_cast<char*>(var.c_str()));
    envp.push_back(nullptr);
    // Signals the test runner ignores must not stay ignored for the child.
    for (int number = 1; number < NSIG; number++) signal(number, SIG_DFL);
    // A blocked signal mask survives execve, so it is cleared as well.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), args.data(), envp.data());
    // _exit skips the atexit handlers copied from the runner, one of which deletes the shared
    // program copy, and does not flush stdio buffers a second time.
    _exit(127);
  }
  // While the parent holds a write end of an output pipe, reading that pipe cannot reach end of
  // file and the loop below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Small inputs only: the child reads stdin, if at all, before it writes much.
  if (!stdin_bytes.empty()) {
    ssize_t ignored = ::write(in_pipe[1], stdin_bytes.data(), stdin_bytes.size());
    (void)ignored;
  }
  // Closing gives the child end of file on stdin, at once when there are no bytes to send.
  close(in_pipe[1]);

  Result result;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool out_open = true, err_open = true;
  // The loop waits for both streams to end, not for the child to exit, so a descendant that keeps
  // a pipe open prolongs the run. poll returns after at most a second, which keeps the time limit
  // checked even when nothing is printed.
  while (out_open || err_open) {
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int ready = poll(fds, 2, 1000);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Only whole seconds are compared. With a limit of 10 the kill needs a difference of 11, so it
    // comes after more than 10 real seconds.
    if (now.tv_sec - start.tv_sec > timeout_seconds) {
      kill(child, SIGKILL);
      ADD_FAILURE() << program << " timed out";
      break;
    }
    if (ready <= 0) continue;
    if (fds[0].revents) {
      size_t before = result.out.size();
      drain(out_pipe[0], &result.out);
      if (result.out.size() == before) out_open = false;
    }
    if (fds[1].revents) {
      size_t before = result.err.size();
      drain(err_pipe[0], &result.err);
      if (result.err.size() == before) err_open = false;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // This also reaps a child killed for running too long, whose result then carries SIGKILL in
  // term_signal.
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Result Sandbox::ar(const std::vector<std::string>& args, const Env& env) const {
  std::vector<std::string> argv = {"ar"};
  argv.insert(argv.end(), args.begin(), args.end());
  Env with_log = env;
  // A test that names the variable itself keeps its choice, including a change that removes it.
  if (!with_log.count("FAKE_RANLIB_LOG")) with_log["FAKE_RANLIB_LOG"] = log_path_;
  return run_program(ar_program(), argv, with_log);
}

namespace {

// Groups and group id go first, because setuid gives up the privilege needed to change them. The
// uid number also serves as the group id.
bool become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// Sends the length as a raw size_t and then the bytes, which is what read_string expects. A failed
// or short write ends the whole process, so call it only in a forked child.
void write_string(int fd, const std::string& text) {
  size_t size = text.size();
  if (::write(fd, &size, sizeof size) != sizeof size ||
      ::write(fd, text.data(), size) != static_cast<ssize_t>(size))
    _exit(125);
}

std::string read_string(FILE* in) {
  size_t size = 0;
  if (fread(&size, sizeof size, 1, in) != 1) return "";
  std::string text(size, '\0');
  if (size > 0 && fread(text.data(), 1, size, in) != size) return "";
  return text;
}

}  // namespace

// The action runs in a forked child, so whatever it changes in memory is lost and only its yes or
// no comes back as the exit status. A failed fork, a failed change of user and a death by signal
// all count as false.
bool as_user(uid_t uid, const std::function<bool()>& action) {
  pid_t child = fork();
  if (child == 0) _exit(become(uid) && action() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

Result ar_as(const Sandbox& box, uid_t uid, const std::vector<std::string>& args,
             const Env& env) {
  // When the user is already the current one, no privilege is needed. This path adds the tool log
  // variable through box.ar, while the other passes env as given.
  if (uid == geteuid()) return box.ar(args, env);
  return ar_as(box, User{uid, uid}, args, {}, env);
}

std::string Sandbox::tool_log() const {
  std::ifstream in(log_path_);
  std::stringstream content;
  content << in.rdbuf();
  // Reading consumes the log, so each call returns only what was written since the one before.
  unlink(log_path_.c_str());
  return content.str();
}

void expect_reading_run(const Sandbox& box, const ReadingRun& run) {
  Result r = box.ar(run.args, run.env);
  EXPECT_EQ(r.exit_code, run.status) << r.err;
  EXPECT_EQ(r.out, run.out);
  EXPECT_EQ(r.err, run.err);
  // The run must not have written anything to the tool log.
  EXPECT_EQ(box.tool_log(), "");
}

static std::string octal(unsigned value) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%o", value);
  return buffer;
}

std::string short_member(const std::string& name, const std::string& data,
                         const MemberOptions& o) {
  std::string bytes = header({.name = name,
                              .date = std::to_string(o.date),
                              .uid = std::to_string(o.uid),
                              .gid = std::to_string(o.gid),
                              .mode = octal(o.mode),
                              .size = std::to_string(data.size())}) +
                      data;
  // The size field counts the data alone; the pad byte only brings the next member to an even
  // offset. "abc" is recorded as 3 and takes 4 bytes.
  if (data.size() % 2) bytes += o.pad;
  return bytes;
}

std::string name_table_member(const std::string& names) {
  std::string bytes = header({.name = "//",
                              .date = "",
                              .uid = "",
                              .gid = "",
                              .mode = "",
                              .size = std::to_string(names.size())}) +
                      names;
  if (names.size() % 2) bytes += '\n';
  return bytes;
}

std::string long_member(const std::string& name, const std::string& data, int name_area,
                        const MemberOptions& o) {
  // Zero means the name length rounded up to a multiple of 4: a 5-character name gets 8 bytes and
  // an 8-character name stays at 8. A given area that is shorter than the name cuts it, and a
  // longer one is filled with null bytes.
  if (name_area == 0) name_area = static_cast<int>((name.size() + 3) / 4 * 4);
  std::string area = name.substr(0, static_cast<size_t>(name_area));
  area.resize(static_cast<size_t>(name_area), '\0');
  // The name area counts as part of the member's size. "hello" with the data "abc" stores 8 + 3 =
  // 11 bytes, so the field says 11 and one pad byte follows.
  size_t stored = area.size() + data.size();
  std::string bytes = header({.name = "#1/" + std::to_string(name_area),
                              .date = std::to_string(o.date),
                              .uid = std::to_string(o.uid),
                              .gid = std::to_string(o.gid),
                              .mode = octal(o.mode),
                              .size = std::to_string(stored)}) +
                      area + data;
  if (stored % 2) bytes += o.pad;
  return bytes;
}

std::string archive(const std::vector<std::string>& members) {
  std::string bytes = "!<arch>\n";
  for (const std::string& member : members) bytes += member;
  return bytes;
}

std::string index_run(const std::string& flag, const std::string& archive_path) {
  return test_tool_dir() + "/powerpc-vorna-morvex8-ranlib\n" + flag + "\n" +
         archive_path + "\n--\n";
}

MemberOptions file_options(const Sandbox& box, const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(box.path(path).c_str(), &status), 0) << path;
  MemberOptions options;
  options.date = status.st_mtime;
  // An id wider than the 6-character field keeps its low 16 bits.
  auto stored_id = [](unsigned id) {
    // 999999 still fits and is kept, while 1000000 (0xf4240) becomes 0x4240, which is 16960.
    return static_cast<int>(id <= 999999 ? id : id & 0xffff);
  };
  options.uid = stored_id(status.st_uid);
  options.gid = stored_id(status.st_gid);
  // The file type bits stay in, so a regular file with mode 0644 is written as 100644.
  options.mode = status.st_mode;
  return options;
}

std::string fresh(const Sandbox& box, const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  // A name of 16 characters still takes the short form and 17 takes the long one. A space also
  // forces the long form: "a b" gets a 4-byte name area.
  if (name.size() > 16 || name.find(' ') != std::string::npos)
    return long_member(name, box.read(path), 0, file_options(box, path));
  return short_member(name, box.read(path), file_options(box, path));
}

Result ar_from_shell(const Sandbox& box, const std::string& setup,
                     const std::vector<std::string>& args, const Env& env) {
  // The second "bash" becomes $0, so "$@" is the program followed by its arguments, and exec -a
  // makes it see "ar" as its own name. setup is pasted directly in front of exec and must end with
  // a separator such as a semicolon or newline.
  std::vector<std::string> argv = {"bash", "-c", setup + "exec -a ar \"$@\"", "bash",
                                   ar_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return box.run_program("/bin/bash", argv, env);
}

std::optional<Result> ar_with_injection(const Sandbox& box, const std::string& inject,
                                        const std::vector<std::string>& args) {
  return ar_with_injections(box, {inject}, args);
}

std::optional<Result> ar_with_injections(const Sandbox& box,
                                         const std::vector<std::string>& injections,
                                         const std::vector<std::string>& args,
                                         const Env& env) {
  return program_with_injections(box, ar_program(), "ar", injections, args, env);
}

std::optional<Result> program_with_injections(const Sandbox& box,
                                              const std::string& program,
                                              const std::string& name,
                                              const std::vector<std::string>& injections,
                                              const std::vector<std::string>& args,
                                              const Env& env) {
  std::string strace;
  const char* search = getenv("PATH");
  // Tries each PATH directory in order until one holds an executable strace, because run_program
  // needs a full path.
  for (std::string rest = search ? search : ""; strace.empty() && !rest.empty();) {
    size_t colon = rest.find(':');
    std::string candidate = rest.substr(0, colon) + "/strace";
    if (access(candidate.c_str(), X_OK) == 0) strace = candidate;
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  if (strace.empty()) return std::nullopt;
  // strace may be installed and still not be allowed to trace, as in some containers, so it is
  // tried on a harmless program first. Callers get no result instead of a misleading failure.
  if (box.run_program(strace, {"strace", "-qq", "-o", "/dev/null", "/bin/true"})
          .exit_code != 0)
    return std::nullopt;
  // -f carries the tracing, and so the injections, into child processes. The trace goes to
  // /dev/null to keep it out of the captured stderr.
  std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null"};
  for (const std::string& inject : injections) argv.insert(argv.end(), {"-e", inject});
  // Here the program is $0 and "$@" holds only its arguments, unlike in ar_from_shell. name is
  // pasted into the script unquoted, so it must be one plain word. bash is traced too, so an
  // injection can also hit its system calls before the exec.
  argv.insert(argv.end(),
              {"/bin/bash", "-c", "exec -a " + name + " \"$0\" \"$@\"", program});
  argv.insert(argv.end(), args.begin(), args.end());
  // The leak checker cannot work under a tracer.
  Env traced = env;
  traced["ASAN_OPTIONS"] = "detect_leaks=0";
  return box.run_program(strace, argv, traced);
}

namespace {

// A copy of the program under test that every user may run, made once.
const std::string& reachable_program() {
  static const std::string path = [] {
    std::string dir =
        std::filesystem::temp_directory_path().string() + "/ar-e2e-bin.XXXXXX";
    // mkdtemp creates the directory with 0700, which would keep other users out.
    if (mkdtemp(dir.data()) == nullptr || chmod(dir.c_str(), 0755) != 0) abort();
    std::string copy = dir + "/ar";
    std::filesystem::copy_file(ar_program(), copy);
    if (chmod(copy.c_str(), 0755) != 0) abort();
    // The atexit handler cannot capture anything, so the path has to be static. It is constructed
    // before the handler is registered and is therefore destroyed only after the handler has run.
    static const std::string to_remove = dir;
    atexit([] { std::filesystem::remove_all(to_remove); });
    return copy;
  }();
  return path;
}

// The user database that the child sees: users and their groups, bound
// over /etc/passwd and /etc/group in a mount namespace of its own.
bool show_users(const Sandbox& box, const std::vector<User>& users) {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n", group = "root:x:0:\n";
  std::map<gid_t, std::vector<std::string>> members;
  for (const User& user : users) {
    passwd += user.name + ":x:" + std::to_string(user.uid) + ":" +
              std::to_string(user.gid) + "::/:/bin/sh\n";
    // Creates an entry even without listed members, so that the primary group gets a line. A user
    // with gid 1002 and the extra group 50 yields "g50:x:50:" plus the name, and "g1002:x:1002:".
    members[user.gid];
    for (gid_t g : user.groups) members[g].push_back(user.name);
  }
  for (const auto& [gid, names] : members) {
    group += "g" + std::to_string(gid) + ":x:" + std::to_string(gid) + ":";
    for (size_t i = 0; i < names.size(); i++) group += (i ? "," : "") + names[i];
    group += "\n";
  }
  std::string passwd_path = box.dir() + ".passwd", group_path = box.dir() + ".group";
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is mounted.
  std::ofstream(passwd_path) << passwd;
  std::ofstream(group_path) << group;
  // Order matters: the new namespace comes first, then its mounts are made private so that the two
  // binds do not spread to the rest of the system.
  bool shown =
      unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount(passwd_path.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
      mount(group_path.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
  // The bind mounts keep the files themselves alive, so their names can go at once, whether or not
  // the mounts worked.
  unlink(passwd_path.c_str());
  unlink(group_path.c_str());
  return shown;
}

}  // namespace

Result ar_as(const Sandbox& box, const User& user, const std::vector<std::string>& args,
             const std::vector<User>& users, const Env& env) {
  // The copy is made before the fork, while the process still has its own rights, and later calls
  // reuse it.
  const std::string& program = reachable_program();
  int channel[2];
  if (pipe(channel) != 0) abort();
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    // Mounting needs privilege, so the user database is put in place before the ids change.
    if (!users.empty() && !show_users(box, users)) _exit(124);
    if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
        setuid(user.uid) != 0)
      _exit(126);
    std::vector<std::string> argv = {"ar"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = box.run_program(program, argv, env);
    // The order of the fields is the protocol: exit code, signal, stdout, stderr, read back below
    // in the same sequence.
    if (::write(channel[1], &r.exit_code, sizeof r.exit_code) != sizeof r.exit_code ||
        ::write(channel[1], &r.term_signal, sizeof r.term_signal) != sizeof r.term_signal)
      _exit(125);
    write_string(channel[1], r.out);
    write_string(channel[1], r.err);
    _exit(0);
  }
  // With its own write end closed, the parent gets end of file if the child exits early, instead
  // of waiting forever.
  close(channel[1]);
  FILE* in = fdopen(channel[0], "r");
  Result r;
  if (fread(&r.exit_code, sizeof r.exit_code, 1, in) != 1 ||
      fread(&r.term_signal, sizeof r.term_signal, 1, in) != 1)
    r.err = "the child could not become the other user";
  // Everything is read before waitpid, since a child with more output than the pipe holds would
  // block in write and never exit.
  r.out = read_string(in);
  // Appending keeps the message set above when the child sent nothing.
  r.err += read_string(in);
  fclose(in);
  int status;
  waitpid(child, &status, 0);
  return r;
}

}  // namespace e2e
