#pragma once

// A folder of the person's served to a run through a file system of this program's own (FUSE):
// every lookup, listing, open, make, rename, link, removal and change of attributes the run makes
// in it reaches this program, which carries it out on the real folder by descriptors, beneath the
// folder and through no link, from the real name at that moment, or refuses it. The person's own
// programs never pass through it, so nothing they do is ever touched, and nothing is done to the
// folder once the run ends. A folder's mount is kept a while after its run for the folder's next
// run, each run with its own rules and refusals (runs at once each get a mount of their own), and
// the kernel keeps entries, attributes, listings and pages meanwhile: a watch on the real folder
// tells it to forget whatever anyone else changes there (a change through a shared mapping once the
// mapped file's last descriptor open for writing closes), so that a run starts in a kept mount with
// no look at the files it holds. A mount is taken off on a thread of its
// own (`settle_served` waits for that, `end_served` at the program's end), a few mount points are
// kept for the next folder served, a process of the program's own takes its mounts off however it ends
// (`keeper`), root's fusermount3 too should that process end with it (`fuse_mount`), and what is
// left even so is taken off at the next start (`clear_served`).

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::platform {

// What a run may do with one entry of a served folder.
enum class Reach {
  absent,  // not there for it: never listed, looked up, made, renamed onto, linked nor removed
  read,    // there to read, never changed, replaced, removed nor made anew
  write,   // there as it is for the account
};

struct ServedCall;
struct ServedVerdict;

// Decides, entry by entry, what a run may do in a served folder. Called on the server's threads,
// many at once.
class ServeRules {
 public:
  virtual ~ServeRules() = default;
  // What the run may do with the entry whose path below the served folder is `parts` (its name
  // last, none empty), there or about to be made. `dir` is the real folder that holds it, open, or
  // -1 where only whether it is absent matters (a folder on the way to another entry).
  virtual Reach reach(int dir, const std::vector<std::string_view>& parts) const = 0;
  // Whether the run reads the file at `parts` (a readable one) through `shown_text` rather than as
  // it is.
  virtual bool rewritten(const std::vector<std::string_view>& parts) const {
    (void)parts;
    return false;
  }
  // The text the run reads of such a file, made from its real text.
  virtual std::string shown_text(const std::vector<std::string_view>& parts, std::string_view real) const {
    (void)parts;
    return std::string(real);
  }
  // The change time the run is shown of such a file whose shown text is `shown` (as `shown_text`
  // made it), none for the real file's own.
  virtual std::optional<struct timespec> shown_time(const std::vector<std::string_view>& parts,
                                                    std::string_view shown) const {
    (void)parts;
    (void)shown;
    return std::nullopt;
  }
  // Whether a mount that served these rules may serve a later run, with that run's rules, from what
  // the kernel kept of it meanwhile, and serve these from what an earlier run's left.
  virtual bool shared() const { return true; }
  // Where these rules show a run what the folder's other runs are not shown, or hide from it what
  // they are shown (the person's approval of one command), the paths below the served folder where
  // that may be so besides the hidden names (those that start with "."), each as its names: as a
  // mount passes between such rules and others, the kernel is told to forget what it kept of those,
  // of every hidden name and of the listings that hold one. None for rules that show every run of
  // the folder alike.
  virtual std::optional<std::vector<std::vector<std::string>>> apart() const { return std::nullopt; }
  // The verdict on a call that makes, names, moves or removes an entry (`ServedCall`), which the
  // served folder asks only after `reach` let the run change every entry the call names.
  virtual ServedVerdict judge(const ServedCall& call) const;
};

// A change the rules refused: the entry at its real place and what they let the run do with it.
struct ServedRefusal {
  std::filesystem::path path;
  Reach reach = Reach::absent;
  // What the run tried: a change of the entry, a link made at it, or only a look for it (the entry
  // is there on the disk but not shown to the run).
  enum class Tried { change, link, look };
  Tried tried = Tried::change;
  bool operator==(const ServedRefusal&) const = default;
};

// An entry a call of the run's touches, as it is on the disk before the call.
struct ServedEntry {
  std::vector<std::string_view> parts;  // its path below the served folder
  unsigned kind = 0;                    // its S_IFMT, 0 where there is none
  std::string target;                   // a link's text
};

// A call of the run's that makes, names, moves or removes an entry, with every entry it touches.
struct ServedCall {
  enum class Kind {
    make,      // `from` made: a file, folder or other node
    symlink,   // `from` made as a link whose text is its `target`
    link,      // `from` given the second name `to`
    rename,    // `from` moved to `to`, replacing what is there
    exchange,  // `from` and `to` trade places
    remove,    // `from` removed
  };
  Kind kind = Kind::make;
  ServedEntry from;
  ServedEntry to;
  // The links a moved folder holds: their path below it and their text, `other` where they lie in
  // `to` (the other side of an exchange).
  struct Held {
    bool other = false;
    std::vector<std::string> below;
    std::string target;
  };
  std::vector<Held> held;
  bool held_all = true;  // false where a moved folder held more entries than were looked through
  int root = -1;         // the served folder, open, where the entries a link's text names may be looked at
};

// What the rules answer a call: allowed (`error` 0), or the errno to answer it with, and where a
// refusal is kept to be said, the path of the entry (below the served folder) it names.
struct ServedVerdict {
  int error = 0;
  std::vector<std::string> told;  // empty where nothing is kept
};

inline ServedVerdict ServeRules::judge(const ServedCall&) const { return {}; }

// What one mount holds at most of the program's and the person's: folders held open (a share of the
// program's open-file limit), folders watched (all mounts together keep to a share of the account's
// inotify allowance, and mounts at once share it evenly), and a run's blocking locks waiting at once.
// Past the first, the kernel is asked to forget the entries held longest, and a run that still
// reaches further, past a quarter more held while the kernel lets go of them, gets EMFILE; past the
// second, folders are served with short times; past the third, a lock waits no more (ENOLCK).
struct ServeBounds {
  std::size_t folders = 0;
  std::size_t watches = 0;
  std::size_t lock_waits = 0;
  // From this process's limit of open files and the account's inotify allowance now.
  static ServeBounds standard();
};

// The folder of a data home under which served folders are mounted, one mount point each.
inline constexpr std::string_view kServedFolder = "served";

class ServedFolder {
 public:
  // When an ordinary account's mount, which fusermount3 makes, is waited for: in the constructor, or
  // at `ready`, so that the caller goes on with its own work meanwhile.
  enum class Start { now, later };

  // Serves `folder` (an existing folder, opened now at its real place) at a new mount point made in
  // `under` (made when missing, mode 0700), writable or not. Throws `std::runtime_error` with a
  // sentence saying why when it cannot: no FUSE on this machine, or the account may not mount one.
  // A mount made now keeps to `bounds`; one kept from an earlier run, to its own.
  ServedFolder(const std::filesystem::path& folder, bool writable, std::shared_ptr<const ServeRules> rules,
               const std::filesystem::path& under, Start start = Start::now,
               const ServeBounds& bounds = ServeBounds::standard());
  // Ends the run's use of the mount, and every wait of its blocking locks (each answered EINTR): a
  // mount still serving is kept for the folder's next run (taken off after a minute unused, or as
  // `keep_served` says, by `settle_served` or `end_served`); one that is not stops
  // serving at once and goes a moment later, on a thread of its own. Once the program's end has begun
  // (`end_served`, or its exit's end of the served folders' own state), none is kept: it goes before
  // this returns.
  ~ServedFolder();
  ServedFolder(const ServedFolder&) = delete;
  ServedFolder& operator=(const ServedFolder&) = delete;

  // Waits for the mount where it was started `later`, and serves it; throws as the constructor does
  // where it could not be made. Until then nothing may look at `mount_point`.
  void ready();

  // Where the folder is served, to be bound in the run at the folder's place.
  const std::filesystem::path& mount_point() const;
  // The folder served, at its real place.
  const std::filesystem::path& folder() const;
  // The changes the rules refused so far, each entry once, in order, at most a few dozen.
  std::vector<ServedRefusal> refusals() const;
  // Whether the real folder's disk refused a write of the run's for want of room.
  bool out_of_room() const;
  // The entries changed in the real folder by others (the person's programs) while a watcher of the
  // run's (inotify, as node's fs.watch and every tool's watch mode use) watched the mount: the kernel
  // tells no such watcher of them. At most a few, in order.
  std::vector<std::filesystem::path> unheard() const;
  // Tells the kernel now to forget what it kept of every entry changed in the real folder so far
  // (the server's watch does so on its own a moment after each change).
  void take_changes();
  // Waits a moment (two seconds at most) for the kernel to let go of the folders the mount was trimmed
  // of, down to those it keeps.
  void settle_trims();
  // The requests the kernel sent the mount so far, by kind (the names of the FUSE protocol's
  // opcodes), each with its count, kinds never sent with none.
  std::vector<std::pair<std::string, std::uint64_t>> requests() const;
  // Keeps the mount, once this use of it ends, for the folder's first run far longer than a run's
  // mount is kept (until that run, or ten minutes): a mount made ahead of the run.
  void hold_for_first_run();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Keeps the mounts of `folder` and of the folders below it, once their runs end, for as long as it is
// kept (`kept`: a standing rule allows the agent's runs there), rather than a minute unused: until
// it is kept no more, when those kept idle go at once, or the machine runs short of memory, when all
// that are kept go. A few mounts are kept at most, those of such folders last to go. One whose folder
// changed much while it was kept (the person's checkout of another branch) is prepared again
// (`prepare_served`) with its last run's rules.
void keep_served(const std::filesystem::path& folder, bool kept);

// Makes ahead of a folder's first run the mount that run would get, on a thread of the program's own
// (one folder at a time, in turn): serves `folder` writable or not with the rules `rules` makes
// (called there), lists its entries through the mount once so that the kernel holds them (at most
// `kMostPrepared`, and half the folders the mount may hold), and keeps the mount for the folder's first run (`hold_for_first_run`). Nothing is
// made, nor said, where this account cannot serve a folder or `folder` is not one.
void prepare_served(const std::filesystem::path& folder, bool writable,
                    std::function<std::shared_ptr<const ServeRules>()> rules, const std::filesystem::path& under);
// The entries one preparation lists at most: a repository of 200,000 files whole, with its folders
// and what git keeps beside them.
inline constexpr std::size_t kMostPrepared = 250000;
// Waits until every folder given to `prepare_served` so far is prepared, or given up.
void settle_prepared();

// Waits until the mount of every served folder that has ended has gone.
void settle_served();

// At the program's end: takes off every served folder's mount still there, at once and lazily (a
// run still working in one finds it gone), and waits for the servers to end, each for a bounded
// while. A mount whose use ends after goes at once, never kept.
void end_served();

// Whether this account can serve a folder (mount one in the temporary folder and take it off
// again); asked once, the answer kept.
bool can_serve();

// Takes off whatever a killed program left mounted under `under` (each mount point, lazily) and
// removes the mount points. Nothing else there is touched.
void clear_served(const std::filesystem::path& under);

}  // namespace tolvet::platform
