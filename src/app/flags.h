// The command-line options: typed values, the option table with its environment defaults,
// the parser, the value syntaxes and the usage text. Start-up (startup.h) acts on the outcome.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kestro::app {

inline constexpr std::string_view kVersion = "0.12.3";

// Whole seconds plus nanoseconds below 1,000,000,000.
struct FlagDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const FlagDuration&, const FlagDuration&) = default;
};

// The value of one option; its variant is the option's kind and never changes.
class FlagValue {
 public:
  enum class Kind { Str, Int, Float, Bool, Dur };

  static FlagValue str(std::string v) { return FlagValue(std::move(v)); }
  static FlagValue integer(std::int64_t v) { return FlagValue(v); }
  static FlagValue floating(double v) { return FlagValue(v); }
  static FlagValue boolean(bool v) { return FlagValue(v); }
  static FlagValue duration(FlagDuration v) { return FlagValue(v); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::variant<std::string, std::int64_t, double, bool, FlagDuration>& get() const {
    return v_;
  }
  // Int(5), Str("x"), Float(1.5), Bool(true), Dur(90s): for the getters' diagnostic.
  std::string fmt_debug() const;

 private:
  template <class T>
  explicit FlagValue(T v) : v_(std::move(v)) {}
  std::variant<std::string, std::int64_t, double, bool, FlagDuration> v_;
};

struct Flag {
  FlagValue value;
  std::string_view help;  // static text
};

struct ParseDone {};
struct ParseHelp {};
struct ParseError {
  std::string message;
};
using ParseOutcome = std::variant<ParseDone, ParseHelp, ParseError>;

// The option table, ordered by the byte order of the names.
class Flags {
 public:
  // Adds an option (replaces one of the same name).
  void define(std::string name, FlagValue def, std::string_view help);

  // Applies the arguments (without the program name) in order. Stops without error at
  // "--", at an empty argument, at "-" and at the first argument not starting with "-".
  // Options set before an error keep their new values (they show in the usage text).
  ParseOutcome parse(std::span<const std::string> args);

  // Asking for an undefined name or with the wrong kind is a bug in the caller: the
  // process prints "{name} is {debug value}" and aborts.
  std::string get_str(std::string_view name) const;
  std::int64_t get_int(std::string_view name) const;
  double get_float(std::string_view name) const;
  bool get_bool(std::string_view name) const;
  FlagDuration get_dur(std::string_view name) const;

  // The per-option part of the usage text, in name order, showing current values.
  std::string print_defaults() const;

 private:
  const FlagValue& lookup(std::string_view name, FlagValue::Kind kind) const;
  std::map<std::string, Flag, std::less<>> flags_;
};

// Value syntaxes; nullopt when the text does not convert.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<double> parse_float(std::string_view text);
std::optional<bool> parse_bool(std::string_view text);
// Also nullopt when the total reaches 2^64 seconds.
std::optional<FlagDuration> parse_duration(std::string_view text);

// The environment default for one option: "KESTRO_" + name, then "JEX_" + name, each used
// only when set, valid UTF-8 and not empty; otherwise the built-in default.
std::string env_or(std::string_view name, std::string_view def);

// The 28 options of the server with their built-in and environment defaults.
Flags kestro_flags();

// The banner followed by print_defaults.
std::string usage_text(const Flags& flags);

}  // namespace kestro::app
