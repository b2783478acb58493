// Test support: free ports, temporary directories, processes, bus peers.
#include "tests/support/vektest.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vek/codec.hpp"

// Runs programs under test as child processes and exchanges frames with them over loopback TCP.
// Starting a child sends its output to files in a temporary directory of its own, and the waiting
// methods poll those files and the child's exit state until a deadline, so no reader thread is
// needed. The exit state is collected once and then kept, and later signals, waits and the
// destructor consult it first. A bus peer gathers received bytes in a buffer that outlives single
// calls and cuts frames from it at zero bytes; a listening peer must accept before it can exchange
// any.
extern char** environ;

namespace vektest {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Program(std::string_view name) {
  return std::string(VEK_BINARY_DIR) + "/" + std::string(name) + "/" + std::string(name);
}

fs::path SourceDir() {
  return VEK_SOURCE_DIR;
}

namespace {

bool canBind(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  // Throws instead of returning false, or running out of descriptors would look to freePort() like
  // 20000 busy ports.
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port stays unbound between the test choosing it and the program under test listening on it.
// Ports are therefore taken below the kernel's ephemeral range (32768 and up), from which every
// outgoing connection and every bind to port 0 draws, and a process never hands one out twice;
// the starting point depends on the pid, so test binaries running side by side seldom meet.
std::uint16_t freePort() {
  constexpr std::uint16_t first = 12000, count = 20000;
  static std::mutex m;
  static std::set<std::uint16_t> given;
  // Pid 1000 gives 7919000, which is 19000 modulo 20000, so its search starts at port 31000, goes
  // up to 31999 and wraps to 12000. Neighbouring pids start 7919 ports apart, modulo the range.
  static std::uint32_t next = static_cast<std::uint32_t>(::getpid()) * 7919u;
  std::lock_guard lk(m);
  for (int i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint16_t>(first + next++ % count);
    // The probe sockets are closed again, so a port given out earlier may still look free; the set
    // is what keeps it from being given twice.
    if (given.count(port)) continue;
    // Both kinds free: some programs listen on the same port with TCP and UDP.
    if (!canBind(SOCK_STREAM, port) || !canBind(SOCK_DGRAM, port)) continue;
    given.insert(port);
    return port;
  }
  throw std::runtime_error("no free port");
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vektest-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer, and
  // tmpl then holds the final path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Milliseconds left until deadline, at least 0.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  // A negative time-out would make poll wait for ever, so a deadline already past becomes 0, which
  // still checks once without blocking.
  return left < 0 ? 0 : static_cast<int>(left);
}

bool pollFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each turn, so signals that interrupt poll do not stretch
    // the wait. A hang-up or socket error also counts as ready; the caller's next read tells which
    // it was.
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool Listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This is a real connection: a listening program sees it arrive and close at once, which matters
  // to tests that count connections.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t FreeTcpPort() {
  return freePort();
}
std::uint16_t FreeUdpPort() {
  return freePort();
}

TempDir::TempDir() : path_(makeTempDir()) {}
TempDir::~TempDir() {
  // A destructor must not throw, so errors go to ec. Each entry gets its permissions back before
  // the iterator advances, because advancing is what opens a directory to descend into it.
  std::error_code ec;
  // Tests may have taken write permission away from parts of the tree.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(std::string_view name, std::string_view content) const {
  fs::path p = path_ / name;
  // The name may contain subdirectories, as in "a/b.txt"; they are made on the way.
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

// argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH.
Process Process::Start(std::vector<std::string> argv, ProcessOptions opts) {
  Process p;
  p.dir_ = makeTempDir();
  std::string out = (p.dir_ / "stdout").string(), err = (p.dir_ / "stderr").string();
  std::string in = "/dev/null";
  if (opts.stdinText) {
    in = (p.dir_ / "stdin").string();
    // The temporary stream is destroyed at the end of this statement, so the text is flushed to
    // the file before the child opens it.
    std::ofstream(in, std::ios::binary) << *opts.stdinText;
  }

  // The actions run in the child in the order they are added: the streams are opened before the
  // change of directory, and descriptors from 3 up are closed last.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // The child gets only its three standard streams: an inherited descriptor (a pseudo-terminal's
  // master, a listening socket) would otherwise outlive the test's own close.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Environment: ours, with the given names replaced or added.
  std::vector<std::string> envs;
  // The "=" is part of the comparison, so replacing PATH leaves a variable such as PATH_EXTRA
  // alone.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (auto& [k, v] : opts.env)
      if (kv.starts_with(k + "=")) replaced = true;
    if (!replaced) envs.emplace_back(kv);
  }
  for (auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  // These arrays point into the strings of envs and argv, so neither vector may change between
  // here and the spawn. Both end with the null pointer that exec expects.
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  // Blocked and ignored signals are inherited through exec. Clearing the mask and restoring
  // default actions makes the child react to signals the same way whatever the test binary has set
  // up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn returns the error number itself, hence strerror(rc) and not errno. On failure the
  // throw destroys p, which removes its directory.
  int rc = ::posix_spawn(&p.pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(o.status_), dir_(std::move(o.dir_)) {
  // A moved-from path has an unspecified value; clearing it keeps the old object's destructor from
  // deleting the files now owned here.
  o.dir_.clear();
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Destroying first kills and reaps the child held so far and deletes its output. The move
    // constructor is noexcept, so the object cannot be left destroyed.
    this->~Process();
    new (this) Process(std::move(o));
  }
  return *this;
}

Process::~Process() {
  // A known status means the child has been reaped and its pid may belong to another process, so
  // no signal is sent then.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Process::Stdout() const {
  return readFile(dir_ / "stdout");
}
std::string Process::Stderr() const {
  return readFile(dir_ / "stderr");
}

bool Process::Running() {
  if (status_) return false;
  int st;
  // A successful waitpid reaps the child and can succeed just once, so the result is stored. Exit
  // code 3 is kept as 3, death by SIGKILL (9) as 137.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Process::Wait(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  // The child is checked before the clock, so a zero time-out still yields the status of one that
  // has ended. On time-out the child keeps running.
  while (Running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

void Process::Signal(int sig) {
  // Running() reaps a finished child first. One that ends just after it stays a zombie holding its
  // pid, so the signal cannot hit a stranger.
  if (pid_ > 0 && Running()) ::kill(pid_, sig);
}

bool Process::waitText(bool err, std::string_view needle, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The state is sampled before the file is read. In the other order, text written just before
    // the exit could fall between the two and be missed.
    bool alive = Running();
    if ((err ? Stderr() : Stdout()).find(needle) != std::string::npos) return true;
    if (!alive || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::WaitStdout(std::string_view needle, Millis timeout) {
  return waitText(false, needle, timeout);
}
bool Process::WaitStderr(std::string_view needle, Millis timeout) {
  return waitText(true, needle, timeout);
}

RunResult Run(std::vector<std::string> argv, Millis timeout, ProcessOptions opts) {
  auto p = Process::Start(std::move(argv), std::move(opts));
  RunResult r;
  auto st = p.Wait(timeout);
  // After a time-out the kill is waited for, so the partial output is complete up to that point;
  // st stays empty and the status is therefore -1.
  if (!st) {
    p.Signal(SIGKILL);
    p.Wait(5s);
  }
  r.status = st ? *st : -1;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

BusPeer BusPeer::Listen(vek::LabelTable labels) {
  BusPeer b;
  b.labels_ = labels;
  b.listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(b.listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left 0, so bind lets the kernel choose one and getsockname reports it.
  socklen_t len = sizeof a;
  if (::bind(b.listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(b.listenFd_, 64) != 0 ||
      ::getsockname(b.listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("bus peer cannot listen");
  b.port_ = ntohs(a.sin_port);
  return b;
}

BusPeer BusPeer::Connect(std::uint16_t port, Millis timeout, vek::LabelTable labels) {
  auto deadline = Clock::now() + timeout;
  // A refused attempt is repeated every 20 ms with a new socket, so the program may still be
  // starting. At least one attempt is made even with a zero time-out.
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      BusPeer b;
      b.labels_ = labels;
      b.fd_ = fd;
      b.port_ = port;
      return b;
    }
    ::close(fd);
    if (Clock::now() >= deadline) throw std::runtime_error("bus peer cannot connect");
    std::this_thread::sleep_for(20ms);
  }
}

BusPeer::BusPeer(BusPeer&& o) noexcept
    : listenFd_(std::exchange(o.listenFd_, -1)),
      fd_(std::exchange(o.fd_, -1)),
      port_(o.port_),
      pending_(std::move(o.pending_)) {}

BusPeer& BusPeer::operator=(BusPeer&& o) noexcept {
  if (this != &o) {
    this->~BusPeer();
    new (this) BusPeer(std::move(o));
  }
  return *this;
}

BusPeer::~BusPeer() {
  // A descriptor of -1 stands for none, so a closed link or a moved-from peer closes nothing
  // twice.
  if (fd_ >= 0) ::close(fd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool BusPeer::Accept(Millis timeout) {
  if (!pollFd(listenFd_, POLLIN, Clock::now() + timeout)) return false;
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // The former link is given up only once a new one is there; its unread bytes go too, or they
  // would be joined to the new link's first frame.
  if (fd_ >= 0) ::close(fd_);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  pending_.clear();
  return true;
}

bool BusPeer::SendRaw(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed link into an error return instead of a SIGPIPE that
    // would end the test binary. A short write continues with the rest, so false may come after
    // part was sent.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool BusPeer::SendRaw(std::string_view bytes) {
  return SendRaw(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool BusPeer::Send(const vek::Data& td) {
  return SendRaw(vek::Frame(td, labels_));
}

std::optional<std::vector<std::uint8_t>> BusPeer::ReceiveFrame(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // With 03 41 42 00 02 pending, the first four bytes are returned and 02 waits for the rest of
    // its frame. Buffered frames are served before the socket is looked at, even when no time is
    // left.
    auto z = std::find(pending_.begin(), pending_.end(), std::uint8_t{0});
    if (z != pending_.end()) {
      std::vector<std::uint8_t> frame(pending_.begin(), z + 1);
      pending_.erase(pending_.begin(), z + 1);
      return frame;
    }
    if (fd_ < 0 || !pollFd(fd_, POLLIN, deadline)) return std::nullopt;
    std::uint8_t buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.insert(pending_.end(), buf, buf + n);
  }
}

std::optional<vek::Data> BusPeer::Receive(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  // One deadline covers the whole call, so skipped frames do not extend it.
  while (auto frame = ReceiveFrame(Millis(msLeft(deadline)))) {
    auto packet = vek::CobsDecode(*frame);
    if (!packet || packet->size() < 4) continue;
    auto [td, err] = vek::TDecode(vek::Bytes::Copy(*packet), labels_);
    if (!err) return td;
  }
  return std::nullopt;
}

bool BusPeer::PeerClosed(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (fd_ < 0) return true;
    if (!pollFd(fd_, POLLIN, deadline)) return false;
    std::uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed, like an orderly end.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    // Data that comes before the end is kept for a later ReceiveFrame().
    if (n > 0) pending_.insert(pending_.end(), buf, buf + n);
  }
}

void BusPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

vek::Data Rec(std::string ch, std::string typ, std::string_view payload) {
  return vek::Data{std::move(ch), std::move(typ), vek::Bytes::Copy(payload)};
}

}  // namespace vektest
