// The one way a failure travels between the machine, the host front end and
// the NBD plugin: an Error of a kind and a message, alone or in a Result.
//
// The kind says what went wrong and decides what is done about it (the host
// turns it into its exit status); the message is for a person and is never
// looked into. The programs' own failures are no Errors: they are the status
// codes of the platform and the drive link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kbox::machine {

enum class ErrorKind : uint8_t {
  /// Asked for what cannot be: a bad option or key script, a sector past an
  /// image's end, a write to a read-only image.
  usage,
  /// An image, backup file or port missing, unreadable, of a wrong size, or
  /// no use as what it was named for.
  no_image,
  /// A file to be made (image, backup, screen, trace) cannot be.
  cant_create,
  /// An image locked, or a port held, by another program.
  in_use,
  /// The host failed a read, write or sync of a file or port.
  io_error,
  /// The backup file of an image failed: the sector it was to save was not
  /// written to the image.
  backup_failed,
  /// A file given to --restore is no backup, or a damaged or cut one.
  bad_backup,
  /// Something the run needs is not there: a usable terminal, libpng.
  unavailable,
  /// The simulated machine found a fault of the software it runs: an
  /// adapter protocol breach in strict mode.
  software,
};

struct Error {
  ErrorKind kind = ErrorKind::usage;
  std::string message;  ///< one line, without the program's name
  int host_error = 0;   ///< the errno behind it; 0 when none is
};

/// A value of T, or the Error that stopped it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit both, so that a function returns either as it is; a value is
  // anything T is made from (a derived class's pointer for a base's).
  template <typename U = T>
    requires(std::is_constructible_v<T, U> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error>)
  explicit(!std::is_convertible_v<U, T>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  /// Only when ok(); std::bad_variant_access otherwise.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// Only when not ok(); std::bad_variant_access otherwise.
  [[nodiscard]] const Error& error() const& { return std::get<1>(state_); }
  [[nodiscard]] Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

/// Success, or the Error that stopped it.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  /// Only when not ok(); std::bad_optional_access otherwise.
  [[nodiscard]] const Error& error() const& { return error_.value(); }
  [[nodiscard]] Error&& error() && { return std::move(error_).value(); }

 private:
  std::optional<Error> error_;
};

}  // namespace kbox::machine
