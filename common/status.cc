#include "common/status.h"

#include <ostream>

namespace authsync {
namespace {

const std::string& emptyMessage() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

}  // namespace

Status::Status(Code code, int exit_status, std::string message)
    : rep_(std::make_unique<const Rep>(
          Rep{code, exit_status, std::move(message)})) {}

Status Status::error(std::string message) {
  return Status(Code::kError, 0, std::move(message));
}

Status Status::fatal(int exit_status, std::string message) {
  return Status(Code::kFatal, exit_status, std::move(message));
}

Status::Status(const Status& other)
    : rep_(other.rep_ ? std::make_unique<const Rep>(*other.rep_) : nullptr) {}

Status& Status::operator=(const Status& other) {
  if (this != &other) {
    rep_ = other.rep_ ? std::make_unique<const Rep>(*other.rep_) : nullptr;
  }
  return *this;
}

const std::string& Status::message() const {
  return rep_ == nullptr ? emptyMessage() : rep_->message;
}

std::string Status::toString() const {
  switch (code()) {
    case Code::kOk:
      return "ok";
    case Code::kError:
      return "error: " + message();
    case Code::kFatal:
      return "fatal (exit " + std::to_string(exitStatus()) + "): " + message();
  }
  return "ok";
}

bool Status::operator==(const Status& other) const {
  return code() == other.code() && exitStatus() == other.exitStatus() &&
         message() == other.message();
}

std::ostream& operator<<(std::ostream& out, const Status& status) {
  return out << status.toString();
}

}  // namespace authsync
