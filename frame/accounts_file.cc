#include "frame/accounts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace authsync {
namespace {

constexpr std::string_view kFirstLine = "authsync-accounts 1";
// The least time between two writes.
constexpr std::chrono::seconds kWriteGap{1};

bool escaped(unsigned char c) { return c < 0x20 || c == 0x7f || c == '%'; }

void appendField(std::string& out, std::string_view field) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (escaped(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of one field, or nothing when an escape is broken or a byte
// that must be escaped stands as it is.
std::optional<std::string> readField(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte != '%') {
      if (escaped(byte)) return std::nullopt;
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string errnoText(int error) { return std::strerror(error); }

// Writes `text` to `path` whole or not at all: a temporary file beside it,
// synced, renamed over it, and the folder synced. Returns an error naming
// the file and the cause when it fails.
Status writeAtomically(const std::string& path, std::string_view text) {
  const std::string temporary = path + ".new";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::error(temporary + ": " + errnoText(errno));
  // A file left by an older umask or by hand gets the mode all the same.
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return Status::error(temporary + ": " + errnoText(error));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Status::error(temporary + ": " + errnoText(error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Status::error(path + ": " + errnoText(error));
  }
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Status();
}

}  // namespace

std::string stateFolder(EnvLookup env) {
  if (const char* own = env("AUTHSYNC_STATE_DIRECTORY");
      own != nullptr && *own != '\0') {
    return own;
  }
  const char* systemd = env("STATE_DIRECTORY");
  if (systemd == nullptr) return {};
  const std::string_view folders(systemd);
  return std::string(folders.substr(0, folders.find(':')));
}

std::string accountsText(const std::vector<HeldAccount>& pairs) {
  std::string out(kFirstLine);
  out += '\n';
  for (const HeldAccount& pair : pairs) {
    appendField(out, pair.name);
    out += '\t';
    appendField(out, pair.mac);
    out += '\n';
  }
  return out;
}

StatusOr<std::vector<HeldAccount>> parseAccounts(std::string_view text) {
  const size_t first_end = text.find('\n');
  if (text.substr(0, first_end) != kFirstLine) {
    return Status::error("its first line is not \"" + std::string(kFirstLine) +
                         "\"");
  }
  std::vector<HeldAccount> pairs;
  size_t line_number = 1;
  for (size_t at = first_end;
       at != std::string_view::npos && at + 1 < text.size();) {
    ++line_number;
    const size_t end = text.find('\n', at + 1);
    if (end == std::string_view::npos) {
      return Status::error("line " + std::to_string(line_number) +
                           " has no line end");
    }
    const std::string_view line = text.substr(at + 1, end - at - 1);
    const size_t tab = line.find('\t');
    std::optional<std::string> name, mac;
    if (tab != std::string_view::npos) {
      name = readField(line.substr(0, tab));
      mac = readField(line.substr(tab + 1));
    }
    if (!name || !mac || mac->empty()) {
      return Status::error("line " + std::to_string(line_number) +
                           " is not an account name and a MAC");
    }
    pairs.push_back({std::move(*name), std::move(*mac)});
    at = end;
  }
  return pairs;
}

AccountsFile::AccountsFile(std::string folder, DeviceRegistry& db,
                           const Clock& clock, const Logger& log,
                           const DeviceKicks* kicks)
    : path_(folder.ends_with('/') ? folder + std::string(kName)
                                  : folder + "/" + std::string(kName)),
      db_(db),
      clock_(clock),
      log_(log),
      kicks_(kicks) {}

AccountsFile::~AccountsFile() {
  if (!writer_.joinable()) return;
  writer_.request_stop();
  {
    MutexLock lock(&mu_);
    changed_cv_.signalAll();
  }
  writer_.join();
  bool changed;
  {
    MutexLock lock(&mu_);
    changed = changed_;
  }
  if (changed) (void)writeNow();
}

std::vector<HeldAccount> AccountsFile::read() const {
  const auto unusable = [&](std::string_view why) {
    log_.logf("[local][500]State Read Error: %s: %s; starting without it\n",
              {path_, why});
    return std::vector<HeldAccount>{};
  };
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // the first start
    return unusable(errnoText(errno));
  }
  std::string text;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return unusable("not a regular file");
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return unusable(errnoText(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  StatusOr<std::vector<HeldAccount>> pairs = parseAccounts(text);
  if (!pairs.ok()) return unusable(pairs.status().message());
  return std::move(*pairs);
}

void AccountsFile::start() {
  writer_ = std::jthread([this](std::stop_token stop) { writeLoop(stop); });
}

void AccountsFile::noteChanged() {
  MutexLock lock(&mu_);
  changed_ = true;
  changed_cv_.signal();
}

bool AccountsFile::writeNow() {
  MutexLock lock(&write_mu_);
  std::vector<HeldAccount> pairs;
  (void)db_.updateRegistry([&](RegistryTx& tx) {
    tx.visitLiveDevicesAfter(std::nullopt,
                             [&](std::string_view key, const Device& device) {
                               pairs.push_back({device.Name, std::string(key)});
                               return Visit::kContinue;
                             });
    return RegistryStatus::kOk;
  });
  // A device whose kick is outstanding is kept too (read after the
  // registry: a kick decided meanwhile is in one or the other): the next
  // start's pull kicks it.
  if (kicks_ != nullptr) {
    for (AccountMac& device : kicks_->outstanding()) {
      pairs.push_back(std::move(device));
    }
  }
  const Status written = writeAtomically(path_, accountsText(pairs));
  if (written.ok()) {
    last_error_.clear();
    return true;
  }
  // A lasting failure (a full disk, a folder gone) is said once.
  if (written.message() != last_error_) {
    log_.logValue("[local][500]State Write Error:", written.message());
    last_error_ = written.message();
  }
  return false;
}

void AccountsFile::writeLoop(std::stop_token stop) {
  for (;;) {
    {
      MutexLock lock(&mu_);
      while (!changed_ && !stop.stop_requested()) changed_cv_.wait(&mu_);
      if (stop.stop_requested()) return;
      changed_ = false;
    }
    // A failed write is tried again with the next, a second later at the
    // earliest, or at the end.
    if (!writeNow()) noteChanged();
    // At most one write a second.
    if (!clock_.sleepFor(kWriteGap, stop)) return;
  }
}

}  // namespace authsync
