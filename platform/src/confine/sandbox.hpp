#pragma once

// Runs one command in a child process under bubblewrap: the confinement agents' shell commands get.
//
// A confined run's root is built of what programs need, never the machine's whole (`mounts`): the system's
// trees read-only, /etc with its secret files covered (through a layer of stand-ins where one can be used:
// `layers`), the program folders of the search path each alone and none holding a socket (`sockets`), its
// own /proc, a minimal /dev and its own empty /tmp, /var/tmp, /dev/shm and /run; then the paths the run was
// given, resolved to their real places. bubblewrap's arguments go through a descriptor read once, so that
// the run reads none of them from its first process's command line. The kernel's key store is closed to it
// (`keys`), its processes and memory bounded (`bounds`), and a run given the network has one of its own
// through slirp4netns that reaches the public internet alone (`network`). A run given served folders
// has every shared mapping of their files open for writing refused (`shared_maps`). A start bubblewrap gives up for a
// passing reason is made again a few times, never once the command has said it started. Every child is
// started by `spawn`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::platform {

// Processes running at once in one confined command, everything it started included.
inline constexpr unsigned kMaxProcesses = 256;
// Memory of one confined command unless its run says otherwise: all of its processes together where
// a control group can hold the run, else each of them (see `SandboxResult::memory_whole`).
inline constexpr std::uint64_t kMaxMemory = 2ull << 30;

// How far a command is shut in.
enum class Confinement {
  // A plain child process in its own process group.
  none,
  // Its own network, PID, IPC and UTS namespaces and every capability dropped, over a root built
  // of what programs need (`plan_mounts`): the system's trees read-only (/usr, /etc, /sys, the
  // program folders of its search path), its own /proc with the kernel's settings read-only, a
  // minimal /dev, empty /tmp, /var/tmp, /dev/shm, /run and /run/user/<uid>, and the paths the run
  // gives (`writable`, `hidden`, `read_only`, `shown`, `staged`, `sealed`); nothing else of the
  // machine's (the homes, /var, /srv, /mnt, /media, other mounts) is there. The kernel's key store
  // is closed to it (`keys`).
  network,
  // The same; the caller gives it only its working folder to write.
  full,
};

// Where the programs are; full paths, never the first one on PATH.
inline constexpr const char* kBwrap = "/usr/bin/bwrap";
inline constexpr const char* kSlirp = "/usr/bin/slirp4netns";
// The device through which slirp4netns makes a run's network interface.
inline constexpr const char* kTun = "/dev/net/tun";

// Times a confined command's start is tried when bubblewrap's own set-up fails for a reason that
// passes (see `run_sandboxed`), the first time included.
inline constexpr int kStartAttempts = 3;

// The clock a run's deadline and its waits are read on.
using SandboxClock = std::function<std::chrono::steady_clock::time_point()>;

struct SandboxRun {
  // The program with its arguments, such as {"/bin/sh", "-c", command}.
  std::vector<std::string> argv;
  // The command's current folder.
  std::filesystem::path folder;
  // The command's whole environment; nothing of the caller's own is passed on.
  std::vector<std::pair<std::string, std::string>> env;
  Confinement confinement = Confinement::full;
  // Outside network through slirp4netns, which reaches the public internet alone: never this
  // computer's loopback nor any other of its addresses (one it gains during the run too), nor a
  // private, shared, link-local or reserved block (`non_public_ipv4`), nor multicast, broadcasts or
  // IPv6, decided by the packet whatever the command's sockets name (`RunNetwork`). Without it a
  // confined command has no network at all. Ignored without confinement. Where this machine lets
  // the account make no network device (`tun`), or nftables refuses the run's filter, the command
  // runs without one (`SandboxResult::no_network`).
  bool network = false;
  // Files and folders bound read-write at their places.
  std::vector<std::filesystem::path> writable;
  // Paths out of sight: a folder (the home folder, the data home, ~/.ssh) becomes an empty
  // read-only one; a file or a socket (~/.netrc, a key agent's socket) an empty stand-in that
  // refuses to be opened. One the account can neither read nor change (/etc/shadow for a person's
  // account) stays as it is: the run, with the account's rights and no capability, cannot either.
  std::vector<std::filesystem::path> hidden;
  // Files and folders that stay readable but cannot be changed, such as the shell's start files.
  std::vector<std::filesystem::path> read_only;
  // Files and folders bound back read-only where a hidden folder or a private temporary one would
  // cover them (a program folder of the search path in a hidden home folder); a hidden path at the
  // same place or inside one stays hidden.
  std::vector<std::filesystem::path> shown;
  // Folders bound writable from elsewhere (`first`, a staging folder) in place of a folder of the
  // run (`second`) that is hidden or lies in a hidden one: like a hidden folder, one covers what lies
  // in it but for the `writable` and `shown` paths bound back there.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> staged;
  // Folders served through this program's own file system (`first`, the mount point of a
  // `ServedFolder`) bound in place of the run's folder (`second`), covering what lies in it but for
  // what is given there.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> served;
  // Folders whose entries stay as they are, each as writable as before, but in which nothing can be
  // made, renamed or removed: where a missing start file could otherwise be planted.
  std::vector<std::filesystem::path> sealed;
  // Every path above is taken at its real place (links followed) before anything is mounted; one
  // that does not exist is skipped (but for a writable folder, which the run cannot do without),
  // and one that lies in a hidden folder with no writable folder between is already out of reach.
  // From the start; the command and everything it started are killed when it passes.
  std::chrono::milliseconds deadline{300000};
  // The steady clock, unless a test moves time on by itself.
  SandboxClock clock = [] { return std::chrono::steady_clock::now(); };
  // Bytes kept of each output stream; the rest is read, counted and dropped.
  std::size_t max_output = 1 << 20;
  // Bytes of memory the command may take; also the size of each private temporary folder.
  std::uint64_t memory = kMaxMemory;
  // Bytes any one file the command writes may hold (the kernel's file size bound, which holds
  // allocations too); none for no bound.
  std::optional<std::uint64_t> file_size;
  // Ends the run early: the command and everything it started are killed.
  std::stop_token stop;
  // The program that confines the command: bubblewrap, unless a test puts a stand-in here.
  std::filesystem::path bwrap = kBwrap;
  // The program that gives a confined command its network: slirp4netns, unless a test puts a
  // stand-in here.
  std::filesystem::path slirp4netns = kSlirp;
  // The device slirp4netns opens, unless a test names another (one that cannot be opened, or one
  // any account can open for a stand-in of slirp4netns that needs none).
  std::filesystem::path tun = kTun;
};

struct SandboxResult {
  std::string out;  // the head of standard output, raw bytes
  std::string err;  // the head of standard error
  std::uint64_t out_dropped = 0;  // bytes read beyond `max_output`
  std::uint64_t err_dropped = 0;
  int code = -1;  // exit status, or -1 when a signal ended it
  bool timed_out = false;  // the deadline passed first; `code` is -1
  bool stopped = false;    // the stop token fired first; `code` is -1
  // The memory bound held the command as a whole (a control group); else it held each process.
  bool memory_whole = false;
  // The control group's memory bound ended a process of the command.
  bool memory_met = false;
  // Why a run that asked for the network ran without one: this machine lets the account make no
  // network device ("/dev/net/tun: Permission denied"), or its packet filter could not be set
  // ("nftables: Could not process rule: Operation not permitted"). Empty otherwise.
  std::string no_network;
  // The files of its served folders a shared mapping of was refused (ENODEV), at their places in the
  // run, each once, at most a few: their pages in the run would not be the ones the person's programs
  // share (`shared_maps`).
  std::vector<std::filesystem::path> shared_maps;
};

// The command could not be started; `what()` is one lower-case sentence.
class SandboxError : public std::runtime_error {
 public:
  SandboxError(const std::string& text, int os_error = 0) : std::runtime_error(text), os_error_(os_error) {}
  // The errno behind it, or 0.
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

// Runs the command and waits for it, its output, the deadline or the stop token. Standard input is
// empty. When the command ends, whatever it left running in its process group (or its namespaces)
// is killed. Throws `SandboxError` when the child cannot be started: the folder is missing, the
// program is not there, or bubblewrap cannot make its namespaces. It never runs a confined command
// without its confinement.
//
// A run that asks for the network where the account can make no network device (`tun`), or where
// nftables refuses its filter (the command not yet started), runs without one (it reaches less,
// never more) and says why in `SandboxResult::no_network`.
//
// A confined start is made again, up to `kStartAttempts` times in all, when bubblewrap gave up
// before the command ran for a reason that passes (its loopback set-up meeting slirp4netns's, a path
// to mount that went away meanwhile); any other failure is thrown at once. A command that started is
// never run again.
SandboxResult run_sandboxed(const SandboxRun& run);

// The bubblewrap arguments (after the program name and before the command) for a confined run.
// `info_fd` and `block_fd` are the descriptors through which bubblewrap reports its child and waits
// for the network, or -1 when there is no network to set up.
std::vector<std::string> bwrap_arguments(const SandboxRun& run, int info_fd, int block_fd);

// The index of the first of the machine's existing paths `paths` (each taken at its real place)
// that lies where a confined `run`'s root holds nothing of the machine's: in none of its system
// trees nor its folders, or in a private one (/run, /tmp), but never in a hidden one
// (`plan_mounts`); none when no path does. The mounts are planned once for all of them.
std::optional<std::size_t> left_out_of(const SandboxRun& run, const std::vector<std::filesystem::path>& paths);

// The index of the first of `paths` (each taken as given, no link on its way followed, so that
// nothing of what lies under a hidden folder tells) that a confined `run` hides: one in a hidden
// folder with nothing bound back over it, or a hidden file; none when no path is. The mounts are
// planned once for all of them.
std::optional<std::size_t> hidden_of(const SandboxRun& run, const std::vector<std::filesystem::path>& paths);

}  // namespace tolvet::platform
