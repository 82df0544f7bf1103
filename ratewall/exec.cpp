// The exec family in libratewall: a program started by a process of the job
// keeps the limiter even when its environment was cleared or rebuilt (env
// -i, a program passing an envp of its own): LD_PRELOAD gets back the
// entries the library was loaded with, the job's KARVEL_* variables come
// back when none is left, and KARVEL_TREE hands on the job's segment
// (tree.cpp). A program the library cannot reach (program_check.cpp) gets
// one warning line before it runs. A secure-execution target (set-user-ID,
// set-group-ID, file capabilities) is started exactly as asked: the system's
// rules decide what it loads. Each call then goes to the C library's own
// function, found once at load; system and popen, whose shell the C library
// starts with the process's environment, see the rebuilt one for the call.
#include "internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

extern "C" char **environ;

namespace {

constexpr const char *kPreloadName = "LD_PRELOAD";
constexpr const char *kJobPrefix = "KARVEL_";
constexpr const char *kCapabilityAttribute = "security.capability";
constexpr const char *kDefaultSearchPath = "/bin:/usr/bin";
constexpr const char *kShell = "/bin/sh";  // what system and popen run
// The job's variables as the library found them at load, copied (a program
// may rewrite its environment's memory).
constexpr size_t kKeptBytes = 8192;
constexpr int kKeptMax = 32;
constexpr size_t kEntryBytes = PATH_MAX + 64;

char KeptText[kKeptBytes];
const char *Kept[kKeptMax];  // "KARVEL_...=value" entries
int KeptCount = 0;
const char *KeptPreload = nullptr;  // the value of LD_PRELOAD, or null
const char *KeptTree = nullptr;     // the value of KARVEL_TREE, or null
bool Active = false;                // not in a secure-execution process
bool ErrorStreamOpen = false;       // descriptor 2 was open at load

using execve_fn = int (*)(const char *, char *const[], char *const[]);
using execvpe_fn = int (*)(const char *, char *const[], char *const[]);
using fexecve_fn = int (*)(int, char *const[], char *const[]);
using execveat_fn = int (*)(int, const char *, char *const[], char *const[], int);
using spawn_fn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                         const posix_spawnattr_t *, char *const[], char *const[]);
using system_fn = int (*)(const char *);
using popen_fn = FILE *(*)(const char *, const char *);

execve_fn NextExecve;
execvpe_fn NextExecvpe;
fexecve_fn NextFexecve;
execveat_fn NextExecveat;
spawn_fn NextSpawn;
spawn_fn NextSpawnp;
system_fn NextSystem;
popen_fn NextPopen;

const char *keep(const char *entry) {
  static size_t used = 0;
  const size_t len = strlen(entry) + 1;
  if (KeptCount >= kKeptMax || used + len > kKeptBytes) return nullptr;
  char *copy = KeptText + used;
  memcpy(copy, entry, len);
  used += len;
  return copy;
}

bool named(const char *entry, const char *name, size_t len) {
  return strncmp(entry, name, len) == 0 && entry[len] == '=';
}

__attribute__((constructor)) void exec_at_load() {
  NextExecve = reinterpret_cast<execve_fn>(dlsym(RTLD_NEXT, "execve"));
  NextExecvpe = reinterpret_cast<execvpe_fn>(dlsym(RTLD_NEXT, "execvpe"));
  NextFexecve = reinterpret_cast<fexecve_fn>(dlsym(RTLD_NEXT, "fexecve"));
  NextExecveat = reinterpret_cast<execveat_fn>(dlsym(RTLD_NEXT, "execveat"));
  NextSpawn = reinterpret_cast<spawn_fn>(dlsym(RTLD_NEXT, "posix_spawn"));
  NextSpawnp = reinterpret_cast<spawn_fn>(dlsym(RTLD_NEXT, "posix_spawnp"));
  NextSystem = reinterpret_cast<system_fn>(dlsym(RTLD_NEXT, "system"));
  NextPopen = reinterpret_cast<popen_fn>(dlsym(RTLD_NEXT, "popen"));
  if (secure_execution()) return;
  Active = true;
  ErrorStreamOpen = sys_fcntl2(kErrorStream, kFcntlGetFd) >= 0;
  const size_t preload_len = strlen(kPreloadName);
  for (char **e = environ; e && *e; ++e) {
    if (named(*e, kPreloadName, preload_len)) {
      const char *copy = keep(*e);
      if (copy) KeptPreload = copy + preload_len + 1;
    } else if (strncmp(*e, kJobPrefix, strlen(kJobPrefix)) == 0 && strchr(*e, '=')) {
      const char *copy = keep(*e);
      if (!copy) continue;
      Kept[KeptCount++] = copy;
      if (named(copy, kTreeVariable, strlen(kTreeVariable)))
        KeptTree = copy + strlen(kTreeVariable) + 1;
    }
  }
}

/* --- The environment a started program gets ---------------------------- */

}  // namespace

// The kernel calls of program_check.cpp, through the library's own helpers.
int program_check_open(const char *path) {
  return sys_open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
}

void program_check_close(int fd) { sys_close(fd); }

namespace {

// Tells whether the list (':' or ' ' between entries) holds item.
bool list_holds(const char *list, const char *item, size_t len) {
  for (const char *p = list; *p;) {
    const size_t n = strcspn(p, ": ");
    if (n == len && strncmp(p, item, len) == 0) return true;
    p += n;
    if (*p) ++p;
  }
  return false;
}

// Tells whether every entry of KeptPreload is in value.
bool preload_complete(const char *value) {
  for (const char *p = KeptPreload; *p;) {
    const size_t n = strcspn(p, ": ");
    if (n > 0 && !list_holds(value, p, n)) return false;
    p += n;
    if (*p) ++p;
  }
  return true;
}

// Writes LD_PRELOAD=<the load-time entries>:<value's other entries>.
void merge_preload(char *out, size_t size, const char *value) {
  int used = snprintf(out, size, "%s=%s", kPreloadName, KeptPreload);
  for (const char *p = value; *p && used > 0 && static_cast<size_t>(used) < size;) {
    const size_t n = strcspn(p, ": ");
    if (n > 0 && !list_holds(KeptPreload, p, n))
      used +=
          snprintf(out + used, size - static_cast<size_t>(used), ":%.*s", static_cast<int>(n), p);
    p += n;
    if (*p) ++p;
  }
}

// Tells whether the kernel runs path in secure-execution mode.
bool secure_target(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if ((st.st_mode & S_ISUID) || ((st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP))) return true;
  return getxattr(path, kCapabilityAttribute, nullptr, 0) > 0;
}

// Says on the error stream, once, that the program at path runs unlimited.
void warn_if_unlimited(const char *path) {
  if (!ErrorStreamOpen || Socket[kErrorStream].domain != 0 || access(path, X_OK) != 0) return;
  char why[kProgramReasonBytes];
  if (!program_unlimited(path, why, sizeof why)) return;
  char line[kEntryBytes + kProgramReasonBytes];
  const int n =
      snprintf(line, sizeof line,
               "ratewall: warning: %s %s: it runs, but its sockets are not limited\n", path, why);
  if (n > 0)
    sys_write(kErrorStream, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
  tree_note_unlimited(path, why);
}

// What the start of one program needs: its environment rebuilt, and the
// segment's descriptor handed on for the time of the call.
struct job_start {
  char preload[kEntryBytes * 2];
  char tree[kEntryBytes];
  int inherited = -1;
  tree_outer_entries outer;
  bool has_outer = false;
  bool inner_job = false;
  char rates[2][48];  // an inner job's rates where it set none
};

// For a job started inside this one: its rate entry in direction when it
// sets none (0 or missing), the tightest ceiling above it, so that its tree
// budget keeps it too; null when it sets one, or no ceiling is above.
const char *inner_rate(job_start *job, PaceDirection direction, const char *entry) {
  const char *name = direction == kPaceWrite ? kUpVariable : kDownVariable;
  if (entry && strcmp(entry + strlen(name) + 1, "0") != 0) return nullptr;
  const uint64_t tightest = tree_tightest_rate(direction);
  if (tightest == 0) return nullptr;
  snprintf(job->rates[direction], sizeof job->rates[direction], "%s=%lu", name,
           static_cast<unsigned long>(tightest));
  return job->rates[direction];
}

bool is_outer_entry(const char *entry) {
  return named(entry, kTreeOuterVariable, strlen(kTreeOuterVariable)) ||
         named(entry, kTreeOuterDownVariable, strlen(kTreeOuterDownVariable)) ||
         named(entry, kTreeOuterUpVariable, strlen(kTreeOuterUpVariable));
}

// Runs start with the environment the program at path (null: unknown)
// gets from envp, and returns its result with its errno.
template <typename Start>
auto with_job_environment(const char *path, char *const envp[], Start start)
    -> decltype(start(envp)) {
  if (!Active || (path && secure_target(path))) return start(envp);
  if (path) warn_if_unlimited(path);
  size_t count = 0;
  bool has_job = false;
  for (char *const *e = envp; e && *e; ++e, ++count)
    has_job |= strncmp(*e, kJobPrefix, strlen(kJobPrefix)) == 0;
  // Room for envp, LD_PRELOAD, the kept variables, an inner job's two
  // rates, the outer ceilings and the end.
  const char **env = static_cast<const char **>(
      __builtin_alloca((count + static_cast<size_t>(KeptCount) + 7) * sizeof(char *)));
  job_start job;
  const bool hand_on = tree_hand_on(job.tree, sizeof job.tree, &job.inherited);
  const size_t preload_len = strlen(kPreloadName), tree_len = strlen(kTreeVariable);
  size_t n = 0;
  bool preload_seen = false, tree_seen = false, down_seen = false, up_seen = false;
  // A job inside the job: a segment of the program's own choosing, or the
  // job's settings without its segment (the settings of another pace or
  // scope). Its programs keep this job's ceiling, and the ones above it.
  bool own_segment_named = false, other_segment_named = false;
  for (size_t i = 0; i < count; ++i) {
    if (!named(envp[i], kTreeVariable, tree_len)) continue;
    const bool own = KeptTree && strcmp(envp[i] + tree_len + 1, KeptTree) == 0;
    own_segment_named |= own;
    other_segment_named |= !own;
  }
  if (KeptTree && (other_segment_named || (has_job && !own_segment_named)))
    job.inner_job = job.has_outer = tree_hand_on_outer(&job.outer, true);
  // Otherwise the ceilings above this job, if any, are handed on as the
  // job's own segment is.
  if (!job.has_outer) job.has_outer = tree_hand_on_outer(&job.outer, false);
  for (size_t i = 0; i < count; ++i) {
    const char *e = envp[i];
    if (KeptPreload && named(e, kPreloadName, preload_len)) {
      preload_seen = true;
      if (!preload_complete(e + preload_len + 1)) {
        merge_preload(job.preload, sizeof job.preload, e + preload_len + 1);
        e = job.preload;
      }
    } else if (named(e, kTreeVariable, tree_len)) {
      tree_seen = true;
      // A segment of the program's own choosing (a job inside the job) stays.
      if (hand_on && KeptTree && strcmp(e + tree_len + 1, KeptTree) == 0) e = job.tree;
    } else if (job.has_outer && is_outer_entry(e)) {
      continue;
    } else if (job.inner_job && named(e, kDownVariable, strlen(kDownVariable))) {
      down_seen = true;
      if (const char *tighter = inner_rate(&job, kPaceRead, e)) e = tighter;
    } else if (job.inner_job && named(e, kUpVariable, strlen(kUpVariable))) {
      up_seen = true;
      if (const char *tighter = inner_rate(&job, kPaceWrite, e)) e = tighter;
    }
    env[n++] = e;
  }
  if (job.inner_job && !down_seen && inner_rate(&job, kPaceRead, nullptr))
    env[n++] = job.rates[kPaceRead];
  if (job.inner_job && !up_seen && inner_rate(&job, kPaceWrite, nullptr))
    env[n++] = job.rates[kPaceWrite];
  if (job.has_outer) {
    env[n++] = job.outer.paths;
    env[n++] = job.outer.downs;
    env[n++] = job.outer.ups;
  }
  if (KeptPreload && !preload_seen) {
    snprintf(job.preload, sizeof job.preload, "%s=%s", kPreloadName, KeptPreload);
    env[n++] = job.preload;
  }
  if (!has_job) {
    for (int i = 0; i < KeptCount; ++i) {
      const bool is_tree = named(Kept[i], kTreeVariable, tree_len);
      if ((is_tree && tree_seen) || (job.has_outer && is_outer_entry(Kept[i]))) continue;
      env[n++] = is_tree && hand_on ? job.tree : Kept[i];
    }
  }
  env[n] = nullptr;
  const auto result = start(const_cast<char *const *>(env));
  const int saved = errno;
  tree_hand_on_done(job.inherited);
  if (job.has_outer) tree_hand_on_outer_done(&job.outer);
  errno = saved;
  return result;
}

// The file execvp would run for file, written into out; false when it
// finds none (the call then fails on its own).
bool search_path(const char *file, char *out, size_t size) {
  if (!file || !*file) return false;
  if (strchr(file, '/')) {
    snprintf(out, size, "%s", file);
    return true;
  }
  const char *path = getenv("PATH");
  if (!path) path = kDefaultSearchPath;
  for (const char *p = path;;) {
    const size_t n = strcspn(p, ":");
    if (n == 0)
      snprintf(out, size, "%s", file);
    else
      snprintf(out, size, "%.*s/%s", static_cast<int>(n), p, file);
    if (access(out, X_OK) == 0) return true;
    if (p[n] == '\0') return false;
    p += n + 1;
  }
}

int missing() {
  errno = ENOSYS;
  return -1;
}

// Calls run with environ pointing at env: system and popen start the shell
// through the C library's own spawn with the process's environment. A
// thread that changes the environment meanwhile may see its change undone.
template <typename Run>
auto with_environ(char *const *env, Run run) -> decltype(run()) {
  char **saved = environ;
  environ = const_cast<char **>(env);
  const auto result = run();
  const int error = errno;
  environ = saved;
  errno = error;
  return result;
}

// The arguments of an execl-style call, up to the null, into argv (room
// for count + 1); the pointer after the null in *after.
template <typename Call>
int with_list(const char *arg, va_list args, bool has_envp, Call call) {
  va_list counting;
  va_copy(counting, args);
  size_t count = 1;
  while (va_arg(counting, const char *)) ++count;
  va_end(counting);
  char **argv = static_cast<char **>(__builtin_alloca((count + 1) * sizeof(char *)));
  argv[0] = const_cast<char *>(arg);
  for (size_t i = 1; i <= count; ++i) argv[i] = va_arg(args, char *);
  char *const *envp = has_envp ? va_arg(args, char *const *) : environ;
  return call(argv, envp);
}

int job_execve(const char *path, char *const argv[], char *const envp[]) {
  if (!NextExecve) return missing();
  return with_job_environment(path, envp,
                              [&](char *const *env) { return NextExecve(path, argv, env); });
}

int job_execvpe(const char *file, char *const argv[], char *const envp[]) {
  if (!NextExecvpe) return missing();
  char found[kEntryBytes];
  const char *path = search_path(file, found, sizeof found) ? found : nullptr;
  return with_job_environment(path, envp,
                              [&](char *const *env) { return NextExecvpe(file, argv, env); });
}

}  // namespace

extern "C" {

RATEWALL_EXPORT int execve(const char *path, char *const argv[], char *const envp[]) __THROW {
  return job_execve(path, argv, envp);
}

RATEWALL_EXPORT int execv(const char *path, char *const argv[]) __THROW {
  return job_execve(path, argv, environ);
}

RATEWALL_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) __THROW {
  return job_execvpe(file, argv, envp);
}

RATEWALL_EXPORT int execvp(const char *file, char *const argv[]) __THROW {
  return job_execvpe(file, argv, environ);
}

RATEWALL_EXPORT int execl(const char *path, const char *arg, ...) __THROW {
  va_list args;
  va_start(args, arg);
  const int result = with_list(arg, args, false, [&](char *const *argv, char *const *envp) {
    return job_execve(path, argv, envp);
  });
  va_end(args);
  return result;
}

RATEWALL_EXPORT int execle(const char *path, const char *arg, ...) __THROW {
  va_list args;
  va_start(args, arg);
  const int result = with_list(arg, args, true, [&](char *const *argv, char *const *envp) {
    return job_execve(path, argv, envp);
  });
  va_end(args);
  return result;
}

RATEWALL_EXPORT int execlp(const char *file, const char *arg, ...) __THROW {
  va_list args;
  va_start(args, arg);
  const int result = with_list(arg, args, false, [&](char *const *argv, char *const *envp) {
    return job_execvpe(file, argv, envp);
  });
  va_end(args);
  return result;
}

RATEWALL_EXPORT int fexecve(int fd, char *const argv[], char *const envp[]) __THROW {
  if (!NextFexecve) return missing();
  char path[kEntryBytes];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return with_job_environment(path, envp,
                              [&](char *const *env) { return NextFexecve(fd, argv, env); });
}

RATEWALL_EXPORT int execveat(int dirfd, const char *path, char *const argv[], char *const envp[],
                             int flags) __THROW {
  if (!NextExecveat) return missing();
  char target[kEntryBytes];
  if (path && path[0] == '/')
    snprintf(target, sizeof target, "%s", path);
  else if (dirfd == AT_FDCWD)
    snprintf(target, sizeof target, "%s", path ? path : "");
  else if (!path || !*path)
    snprintf(target, sizeof target, "/proc/self/fd/%d", dirfd);
  else
    snprintf(target, sizeof target, "/proc/self/fd/%d/%s", dirfd, path);
  return with_job_environment(
      target, envp, [&](char *const *env) { return NextExecveat(dirfd, path, argv, env, flags); });
}

RATEWALL_EXPORT int posix_spawn(pid_t *pid, const char *path,
                                const posix_spawn_file_actions_t *actions,
                                const posix_spawnattr_t *attr, char *const argv[],
                                char *const envp[]) {
  if (!NextSpawn) return ENOSYS;
  return with_job_environment(
      path, envp, [&](char *const *env) { return NextSpawn(pid, path, actions, attr, argv, env); });
}

RATEWALL_EXPORT int posix_spawnp(pid_t *pid, const char *file,
                                 const posix_spawn_file_actions_t *actions,
                                 const posix_spawnattr_t *attr, char *const argv[],
                                 char *const envp[]) {
  if (!NextSpawnp) return ENOSYS;
  char found[kEntryBytes];
  const char *path = search_path(file, found, sizeof found) ? found : nullptr;
  return with_job_environment(path, envp, [&](char *const *env) {
    return NextSpawnp(pid, file, actions, attr, argv, env);
  });
}

RATEWALL_EXPORT int system(const char *command) {
  if (!NextSystem) return missing();
  if (!command) return NextSystem(command);
  return with_job_environment(kShell, environ, [&](char *const *env) {
    return with_environ(env, [&] { return NextSystem(command); });
  });
}

RATEWALL_EXPORT FILE *popen(const char *command, const char *mode) {
  if (!NextPopen) {
    errno = ENOSYS;
    return nullptr;
  }
  return with_job_environment(kShell, environ, [&](char *const *env) {
    return with_environ(env, [&] { return NextPopen(command, mode); });
  });
}

}  // extern "C"
