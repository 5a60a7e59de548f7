// Errors as values: a message, an optional reason word, an optional kind tag and
// a wrapped cause. The printed text of a wrapping error already contains the
// text of what it wraps ("prefix: cause"), and the cause stays reachable so a
// caller can look for a reason or a kind anywhere in the chain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error carrying a machine-readable reason word. Its text is `text`
  // exactly as given; callers that want "attest: reason: msg" build it.
  static Error WithReason(std::string reason, std::string text) {
    Error e(std::move(text));
    e.reason_ = std::move(reason);
    return e;
  }

  // An error of a named kind (e.g. "not-found", "deadline", "duplicate-nonce")
  // that callers test with Is(). The kind never shows in the text.
  static Error OfKind(std::string kind, std::string text) {
    Error e(std::move(text));
    e.kind_ = std::move(kind);
    return e;
  }

  // "prefix: <cause text>", keeping `cause` reachable.
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // A new error with an explicit text that already contains the cause's
  // message somewhere, keeping `cause` reachable.
  static Error WrapText(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // This error with `cause` attached as the error it wraps, keeping its own
  // text, reason and kind (a reason-carrying refusal whose message already
  // includes the cause's text).
  Error WithCause(Error cause) && {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }

  const std::string& Message() const { return message_; }
  const std::string& OwnReason() const { return reason_; }
  const std::string& OwnKind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // The first reason word found walking the chain from this error inwards, or
  // nullopt when no error in the chain carries one.
  std::optional<std::string> Reason() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (!e->reason_.empty()) return e->reason_;
    }
    return std::nullopt;
  }

  // Whether any error in the chain is of `kind`.
  bool Is(std::string_view kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

  // The first error in the chain that carries a reason word, searching from
  // this error inwards, so the outermost one wins (the attestation
  // subsystem's error record); nullptr when none does.
  const Error* FindWithReason() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (!e->reason_.empty()) return e;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::string reason_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

// A value or the Error that stopped it. Marked [[nodiscard]] so a call whose
// failure is dropped does not compile: a caller handles it, passes it on, or
// writes (void) with the reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  // From the plain form (what std::expected's own members hand back).
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Success or the Error that stopped it; [[nodiscard]] like Result.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using Base = std::expected<void, Error>;
  using Base::Base;
  using Base::operator=;
  Status(const Base& b) : Base(b) {}
  Status(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace tolvek
