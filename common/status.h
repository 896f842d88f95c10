// The outcome of an operation whose caller must look at it: ok, an error
// with a message, or a fatal condition that ends the process with the exit
// status it carries. Status and StatusOr<T> are values; like any value they
// are not synchronized, and a copy may go to another thread.
//
//   StatusOr<std::string> key = router.getRouterSessKey();
//   if (!key.ok()) return key.status();  // an error, or a fatal condition
//   use(*key);
//
// A fatal status is not handled where it is met: it is returned up to the
// frame, which ends the process in one place (endProcess()).
#ifndef AUTHSYNC_COMMON_STATUS_H_
#define AUTHSYNC_COMMON_STATUS_H_

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace authsync {

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk,
    kError,  // the operation failed; the process goes on
    kFatal,  // the process must end, with exitStatus()
  };

  // Ok; costs a null pointer.
  Status() = default;
  // A failure described by `message`.
  static Status error(std::string message);
  // A condition that ends the process with `exit_status` (1 to 255).
  // `message` is the line that ends it, written by whoever ends it, right
  // before the end.
  static Status fatal(int exit_status, std::string message);

  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&& other) noexcept = default;
  Status& operator=(Status&& other) noexcept = default;

  bool ok() const { return rep_ == nullptr; }
  bool isFatal() const { return code() == Code::kFatal; }
  Code code() const { return rep_ == nullptr ? Code::kOk : rep_->code; }
  // Empty when ok.
  const std::string& message() const;
  // The status the process ends with: 0 unless fatal.
  int exitStatus() const { return rep_ == nullptr ? 0 : rep_->exit_status; }

  // "ok", "error: <message>" or "fatal (exit <n>): <message>".
  std::string toString() const;

  bool operator==(const Status& other) const;

 private:
  struct Rep {
    Code code;
    int exit_status;
    std::string message;
  };
  Status(Code code, int exit_status, std::string message);

  // Null when ok.
  std::unique_ptr<const Rep> rep_;
};

// Writes toString(), for test failures.
std::ostream& operator<<(std::ostream& out, const Status& status);

// A value, or the Status that says why there is none.
template <class T>
class [[nodiscard]] StatusOr {
 public:
  // Ok, holding `value`.
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit
  // Not ok. An ok `status`, which holds no value, reads as an error.
  StatusOr(Status status)  // NOLINT: implicit
      : status_(status.ok() ? Status::error("no value") : std::move(status)) {}

  bool ok() const { return status_.ok(); }
  const Status& status() const& { return status_; }
  Status status() && { return std::move(status_); }

  // REQUIRES: ok().
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T& operator*() & { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

  // Equal when both hold equal values, or neither does and their statuses
  // are equal.
  bool operator==(const StatusOr& other) const {
    if (ok() != other.ok()) return false;
    return ok() ? *value_ == *other.value_ : status_ == other.status_;
  }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_STATUS_H_
