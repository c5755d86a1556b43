// The option parser, value syntaxes, environment defaults, option table and usage text.
#include "app/flags.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "chat/text_rules.h"
#include "core/quote.h"
#include "core/unicode.h"

namespace kestro::app {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional "." and fraction, at least one digit, optional exponent.
bool is_decimal_float_body(std::string_view s) {
  // Counts digits before and after the point together, so "5.", ".5" and "5.5" pass but a bare "."
  // does not (digits stays 0).
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  // The exponent comes only after the mantissa has been found: "1e5" and "1.5E-3" pass, while "e5"
  // was already rejected above.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // "1e" and "1e+" have no exponent digits and fail here.
    if (i == exp_start) return false;
  }
  // Any byte left over, such as a second point, a letter or a sign in the middle, makes the whole
  // text fail.
  return i == s.size();
}

std::string format_float(double v) {
  // NaN and infinities have no digits to place, so they get fixed words before to_chars is asked
  // for a scientific form.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits that read back as v, written out without exponent (1.0 gives "1",
  // 1e23 gives 1 and 23 zeros rather than the binary value's exact 23 digits).
  std::array<char, 64> buf{};
  // Scientific form without a precision gives the shortest round-trip digits. For example 123.45
  // gives "1.2345e+02" and 0.001 gives "1e-03".
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  // A 64-byte buffer holds any double in shortest scientific form, so this branch is a guard only.
  if (ec != std::errc{}) return "?";
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  // Scientific output always contains 'e', so e is a valid index and the mantissa is everything
  // before it.
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // Dropping the point leaves the significant digits alone: "1.2345" becomes "12345".
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a leading '-' but not '+', so a '+' after the 'e' is skipped. "e+02" reads
  // as 2 and "e-03" reads as -3.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // digits d1 d2 ... stand for d1.d2... x 10^exp: the point goes after exp + 1 digits.
  const long point = static_cast<long>(exp) + 1;
  const long n = static_cast<long>(digits.size());
  // Worked example for 0.001: digits "1", exp -3, point -2. This gives "0.", two zeros, then "1",
  // which is "0.001".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // For 123.45: digits "12345", point 3. This splits into "123" and "45" around the point.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Zero values are the ones print_defaults leaves without a "(default …)" note.
bool is_zero_value(const FlagValue& value) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return v.empty();
        else if constexpr (std::is_same_v<T, FlagDuration>)
          return v == FlagDuration{};
        else if constexpr (std::is_same_v<T, bool>)
          return !v;
        else
          return v == 0;  // 0.0 and -0.0 alike; NaN is not zero
      },
      value.get());
}

// Strings are quoted so that an empty or space-filled default stays visible. Durations use the
// chat layer's own duration format.
std::string format_default(const FlagValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return core::quote_text(v);
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>)
          return format_float(v);
        else if constexpr (std::is_same_v<T, bool>)
          return v ? "true" : "false";
        else
          return chat::format_duration(v.secs, v.nanos);
      },
      value.get());
}

// A boolean flag has no type word because it takes no separate value. print_defaults never asks
// for one.
constexpr std::string_view type_word(FlagValue::Kind kind) {
  switch (kind) {
    case FlagValue::Kind::Str:
      return "string";
    case FlagValue::Kind::Int:
      return "int";
    case FlagValue::Kind::Float:
      return "float";
    case FlagValue::Kind::Dur:
      return "duration";
    case FlagValue::Kind::Bool:
      break;
  }
  return "";
}

// Converts text for the kind of `current`; on failure returns the reason for the message.
std::variant<FlagValue, std::string_view> convert(const FlagValue& current,
                                                  const std::string& text) {
  // Picks the parser by the kind the flag already holds, so a flag's kind never changes after it
  // is defined.
  switch (current.kind()) {
    case FlagValue::Kind::Str:
      // Any text is a valid string value, including an empty one, so this branch cannot fail.
      return FlagValue::str(text);
    case FlagValue::Kind::Int:
      if (auto v = parse_int(text)) return FlagValue::integer(*v);
      return std::string_view("parse error");
    case FlagValue::Kind::Float:
      if (auto v = parse_float(text)) return FlagValue::floating(*v);
      return std::string_view("parse error");
    case FlagValue::Kind::Dur:
      if (auto v = parse_duration(text)) return FlagValue::duration(*v);
      return std::string_view("invalid duration");
    case FlagValue::Kind::Bool:
      break;  // handled by the parser itself
  }
  return std::string_view("parse error");
}

}  // namespace

// The debug form names the variant and shows its raw contents, for example "Dur(90s 0ns)". lookup
// prints it when the kind is wrong.
std::string FlagValue::fmt_debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return "Str(" + core::quote_text(v) + ")";
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return "Int(" + std::to_string(v) + ")";
        else if constexpr (std::is_same_v<T, double>)
          return "Float(" + format_float(v) + ")";
        else if constexpr (std::is_same_v<T, bool>)
          return v ? "Bool(true)" : "Bool(false)";
        else
          return "Dur(" + std::to_string(v.secs) + "s " + std::to_string(v.nanos) + "ns)";
      },
      v_);
}

// Defining a name twice keeps only the last value and help text.
void Flags::define(std::string name, FlagValue def, std::string_view help) {
  flags_.insert_or_assign(std::move(name), Flag{std::move(def), help});
}

// Walks the arguments left to right and changes flag values in place. It stops at the first
// argument that is not a flag, and the remaining arguments are not reported back.
ParseOutcome Flags::parse(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A "--" ends option parsing, and so does the first argument that is empty, is a lone "-", or
    // does not start with '-'.
    if (arg == "--") return ParseDone{};
    if (arg.empty() || arg == "-" || arg[0] != '-') return ParseDone{};

    std::string_view rest(arg);
    // One dash and two dashes mean the same thing, so "-addr" and "--addr" both name addr.
    rest.remove_prefix(rest.starts_with("--") ? 2 : 1);
    // This rejects "---x", a bare "--=" style flag, and "-=v": a name must start with something
    // other than '-' or '='.
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return ParseError{"bad flag syntax: " + arg};
    }
    // Only the first '=' splits, so "-motd=a=b" gives the name motd and the value "a=b".
    const auto eq = rest.find('=');
    const std::string_view name = rest.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = std::string(rest.substr(eq + 1));

    // Help is recognised before the table lookup, so "-help=x" also asks for help.
    if (name == "h" || name == "help") return ParseHelp{};
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      return ParseError{"flag provided but not defined: -" + std::string(name)};
    }
    Flag& flag = it->second;

    if (flag.value.kind() == FlagValue::Kind::Bool) {
      if (!value) {
        flag.value = FlagValue::boolean(true);  // never takes the next argument
        continue;
      }
      // A boolean takes a value only through '=', as in "-v=false". Only the spellings parse_bool
      // lists are accepted.
      auto b = parse_bool(*value);
      if (!b) {
        return ParseError{"invalid boolean value " + core::quote_text(*value) + " for -" +
                          std::string(name)};
      }
      flag.value = FlagValue::boolean(*b);
      continue;
    }

    // A non-boolean flag without '=' consumes the next argument. If there is none, that is an
    // error rather than an empty value.
    if (!value) {
      if (i + 1 >= args.size()) return ParseError{"flag needs an argument: -" + std::string(name)};
      value = args[++i];  // whatever it looks like, even "-x"
    }
    // On failure the message carries the quoted value and the reason, and parsing stops at that
    // flag. Earlier flags keep the values they were already given.
    auto converted = convert(flag.value, *value);
    if (auto* reason = std::get_if<std::string_view>(&converted)) {
      return ParseError{"invalid value " + core::quote_text(*value) + " for flag -" +
                        std::string(name) + ": " + std::string(*reason)};
    }
    flag.value = std::move(std::get<FlagValue>(converted));
  }
  return ParseDone{};
}

// Asking for a missing name or the wrong kind is a programming error. The process prints the name
// and what it holds, then aborts.
const FlagValue& Flags::lookup(std::string_view name, FlagValue::Kind kind) const {
  auto it = flags_.find(name);
  if (it == flags_.end() || it->second.value.kind() != kind) {
    // The undefined case is checked first, so `it` is never dereferenced at end().
    const std::string shown = it == flags_.end() ? "undefined" : it->second.value.fmt_debug();
    std::fprintf(stderr, "%.*s is %s\n", static_cast<int>(name.size()), name.data(), shown.c_str());
    std::abort();
  }
  return it->second.value;
}

std::string Flags::get_str(std::string_view name) const {
  return std::get<std::string>(lookup(name, FlagValue::Kind::Str).get());
}
std::int64_t Flags::get_int(std::string_view name) const {
  return std::get<std::int64_t>(lookup(name, FlagValue::Kind::Int).get());
}
double Flags::get_float(std::string_view name) const {
  return std::get<double>(lookup(name, FlagValue::Kind::Float).get());
}
bool Flags::get_bool(std::string_view name) const {
  return std::get<bool>(lookup(name, FlagValue::Kind::Bool).get());
}
FlagDuration Flags::get_dur(std::string_view name) const {
  return std::get<FlagDuration>(lookup(name, FlagValue::Kind::Dur).get());
}

// Each flag gets one line, "-name type", then its help on a tab-indented line. The lines come out
// in the order flags_ iterates.
std::string Flags::print_defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  -";
    out += name;
    // Boolean flags show no type word, matching type_word's empty result.
    if (flag.value.kind() != FlagValue::Kind::Bool) {
      out += ' ';
      out += type_word(flag.value.kind());
    }
    out += "\n    \t";
    out += flag.help;
    // A zero, empty or false default shows no "(default …)" note. A NaN float is not zero, so it
    // still shows one.
    if (!is_zero_value(flag.value)) {
      out += " (default ";
      out += format_default(flag.value);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

// Only an optional sign followed by ASCII digits is accepted. There are no spaces, no underscores
// and no hex.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string_view digits = text;
  // A sign alone leaves digits empty and fails below. This also keeps text[0] from being read on
  // an empty string.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // from_chars takes "-" but not "+"; the sign was checked above.
  std::string_view parse_from = text[0] == '+' ? digits : text;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(parse_from.data(), parse_from.data() + parse_from.size(), v);
  // Values outside the int64 range make from_chars report an error, so the result is empty rather
  // than clamped.
  if (ec != std::errc{} || end != parse_from.data() + parse_from.size()) return std::nullopt;
  return v;
}

// The sign is stripped first and applied at the end, so the same body rules hold for positive and
// negative values.
std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words inf, infinity and nan are matched in any ASCII case, with an optional sign in front.
  if (core::ascii_iequals(body, "inf") || core::ascii_iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (core::ascii_iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");
  // The body check rejects hex floats and leftover text before from_chars sees them, for example
  // "1e5x" or "0x1p3".
  if (!is_decimal_float_body(body)) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // On out-of-range, from_chars leaves v unchanged. strtod gives HUGE_VAL for "1e400" and zero or
  // a subnormal for "1e-400".
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: round to infinity or zero as the text demands.
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc{} || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Only these twelve exact spellings count, so "tRuE", "yes" and " 1" are all rejected.
std::optional<bool> parse_bool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// A duration is a sum of number-and-unit pairs. "1h30m" gives 3600 + 1800 = 5400 seconds, and
// "1.5h" gives the same.
std::optional<FlagDuration> parse_duration(std::string_view text) {
  // Only outer white space is trimmed. A space between a number and its unit becomes part of the
  // unit, and the unit lookup then fails.
  std::string_view s = core::trim_white_space(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  // Negative durations are refused, and "+-5s" is refused too.
  if (s.empty() || s[0] == '-') return std::nullopt;
  // A bare "0" has no unit and would fail the unit lookup, so it is allowed as a special case.
  // "0s" parses normally.
  if (s == "0") return FlagDuration{};

  struct Unit {
    std::string_view name;
    double seconds;
  };
  static const std::array<Unit, 8> kUnits = {{{"ns", 1e-9},
                                              {"us", 1e-6},
                                              {"\u00b5s", 1e-6},
                                              {"\u03bcs", 1e-6},
                                              {"ms", 1e-3},
                                              {"s", 1.0},
                                              {"m", 60.0},
                                              {"h", 3600.0}}};
  double sum = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t num_start = i;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '.')) ++i;
    const std::string_view number = s.substr(num_start, i - num_start);
    // The run holds only digits and dots, so this accepts 1.5, .5 and 5. only.
    if (number.empty() || !is_decimal_float_body(number)) return std::nullopt;
    // The unit is every byte up to the next digit or point, so "ms" is read whole and never as "m"
    // followed by "s".
    const std::size_t unit_start = i;
    while (i < s.size() && !is_digit(s[i]) && s[i] != '.') ++i;
    const std::string_view unit = s.substr(unit_start, i - unit_start);
    const Unit* found = nullptr;
    // Names are compared exactly, so "ms" and "m" cannot be confused and an unknown unit like "d"
    // fails.
    for (const auto& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (found == nullptr) return std::nullopt;
    // The number already passed is_decimal_float_body, so parse_float cannot return empty here.
    sum += *parse_float(number) * found->seconds;
  }
  // 2^64 seconds and beyond cannot be held.
  if (!(sum < 18446744073709551616.0)) return std::nullopt;
  // Splits into whole seconds and rounded nanoseconds. For example 1.25 gives 1 s and 250000000
  // ns.
  double whole = std::floor(sum);
  double nanos = std::round((sum - whole) * 1e9);
  auto secs = static_cast<std::uint64_t>(whole);
  // Rounding can reach a full second. A sum like 1.9999999999 gives 999999999.9 ns, which rounds
  // to 1e9, so this becomes 2 s and 0 ns.
  if (nanos >= 1e9) {
    if (secs == UINT64_MAX) return std::nullopt;
    ++secs;
    nanos = 0;
  }
  return FlagDuration{secs, static_cast<std::uint32_t>(nanos)};
}

// The KESTRO_ variable is tried first, then the JEX_ one. An unset or empty variable falls through
// to the next name, and then to the default.
std::string env_or(std::string_view name, std::string_view def) {
  for (std::string_view prefix : {"KESTRO_", "JEX_"}) {
    const std::string var = std::string(prefix) + std::string(name);
    const char* v = std::getenv(var.c_str());
    if (v == nullptr || *v == '\0') continue;
    const std::string_view value(v);
    // The value is compared against its repaired form, so any invalid UTF-8 byte makes the whole
    // variable be ignored.
    if (core::to_valid_utf8(value) != value) continue;  // not valid text: skipped silently
    return std::string(value);
  }
  return std::string(def);
}

// Only some flags read an environment default; the others have fixed defaults. Command-line values
// given to parse later override both.
Flags kestro_flags() {
  Flags f;
  f.define("addr", FlagValue::str(env_or("ADDR", ":2222")), "监听地址 · listen address");
  f.define("host-key", FlagValue::str(env_or("HOST_KEY", "./data/host_ed25519")),
           "SSH 主机密钥路径，不存在会自动生成 · SSH host key path (created if missing)");
  f.define("admin-keys", FlagValue::str(env_or("ADMIN_KEYS", "")),
           "管理员公钥文件（authorized_keys 格式，可选）· authorized_keys file whose keys get "
           "admin rights (optional)");
  f.define("rooms", FlagValue::str(env_or("ROOMS", "")),
           "公共房间，逗号分隔 name[:主题]，第一个是大厅 · public rooms, comma separated "
           "name[:topic] (first = lobby)");
  f.define("history", FlagValue::integer(500), "每个房间保留的消息条数 · messages kept per room");
  f.define("history-ttl", FlagValue::duration({86400, 0}),
           "消息保留时长（只在内存，重启清空）· discard messages older than this (memory only, "
           "cleared on restart)");
  // An unusable environment value falls back to the built-in default, silently.
  f.define("max-clients",
           FlagValue::integer(parse_int(env_or("MAX_CLIENTS", "1000")).value_or(1000)),
           "最大同时在线会话数 · maximum concurrent sessions");
  f.define("max-per-ip", FlagValue::integer(3),
           "每个地址最多会话数（IPv6 按 /64）· maximum sessions per address (IPv6 per /64)");
  f.define("conn-per-min", FlagValue::integer(10),
           "每个地址每分钟最多新会话 · new sessions per address per minute");
  f.define("read-rate", FlagValue::integer(32768),
           "每个连接每秒最多接收字节数，超出会被放慢（0 = 不限）· bytes/s one connection may send "
           "before it is slowed down (0 = off)");
  f.define("max-tcp-per-ip", FlagValue::integer(8),
           "每个地址最多 TCP 连接数（含未认证的）· raw TCP connections per address, including "
           "unauthenticated ones");
  f.define("admin-user", FlagValue::str(env_or("ADMIN_USER", "admin")),
           "管理员登录用户名（会校验公钥），其他人从不发送公钥 · username admins log in with (key "
           "checked); everyone else never sends a key");
  f.define(
      "alt-addr", FlagValue::str(env_or("ALT_ADDR", "")),
      "额外监听地址，逗号分隔，例如 :443 · extra listen addresses, comma separated, e.g. :443");
  // Any value other than exactly "off" turns the download on, including "OFF" and "no".
  f.define("tor-exits", FlagValue::boolean(env_or("TOR_EXITS", "on") != "off"),
           "下载 Tor 出口节点列表，让 Tor 用户共用宽松限额 · fetch Tor's exit list so Tor users "
           "share the generous Tor limits");
  f.define("quiet-above", FlagValue::integer(20),
           "房间超过这个人数后，进出提示每 30 秒汇总一次（-1 = 不汇总）· above this many members, "
           "join/leave lines are summarised every 30s (-1 = never)");
  f.define("ban-file", FlagValue::str(env_or("BAN_FILE", "")),
           "把封禁保存到这个文件，重启后保留（可选，有隐私代价，见文档）· persist bans in this "
           "file (opt-in; privacy trade-off, see docs)");
  f.define("onion-addr", FlagValue::str(env_or("ONION_ADDR", "")),
           "给 Tor 洋葱服务用的本地监听地址，例如 127.0.0.1:2224 · extra listener for a Tor onion "
           "service, e.g. 127.0.0.1:2224");
  f.define("relay-addr", FlagValue::str(env_or("RELAY_ADDR", "")),
           "给内网穿透（frp、EasyTier 等）用的本地监听地址，经它进来的人共用一组宽松限额，例如 "
           "127.0.0.1:2225 · local listener for tunnels (frp, EasyTier, …); everyone arriving "
           "through it shares generous limits, e.g. 127.0.0.1:2225");
  f.define("msg-rate", FlagValue::floating(1.0),
           "每秒允许发送的消息数（持续）· messages per second allowed (sustained)");
  f.define("msg-burst", FlagValue::floating(5.0), "允许连续发送的消息数 · message burst size");
  f.define("max-len", FlagValue::integer(500),
           "单条消息最大字数 · maximum message length in characters");
  f.define("idle-timeout", FlagValue::duration({}),
           "多久不发言就断开（默认 0 = 不断开，挂机也不踢）· disconnect sessions silent for this "
           "long (default 0 = never)");
  f.define("bot-idle-timeout", FlagValue::duration({}),
           "bot 模式（ssh -T bot@…）多久不发言就断开（0 = 不断开，适合常驻智能体）· disconnect "
           "bot-mode sessions silent for this long (0 = never, for resident agents)");
  f.define("nick-hold", FlagValue::duration({600, 0}),
           "断线后自选昵称为原地址保留多久，重连可拿回 · how long a chosen nickname stays reserved "
           "for its address after a disconnect");
  f.define("motd", FlagValue::str(env_or("MOTD", "")),
           "进入时额外显示的公告文本文件（可选）· file with extra welcome lines shown on connect "
           "(optional)");
  f.define("health-addr", FlagValue::str(env_or("HEALTH_ADDR", "")),
           "在此地址提供 GET /healthz（只返回计数），例如 127.0.0.1:2223 · serve GET /healthz "
           "(counts only) here, e.g. 127.0.0.1:2223");
  // Both v and version are booleans, so "-v" and "-version" never consume the next argument.
  f.define("v", FlagValue::boolean(false), "调试日志 · debug logging");
  f.define("version", FlagValue::boolean(false), "显示版本号后退出 · print version and exit");
  return f;
}

// The help text is the fixed banner followed by the defaults of whichever Flags object is passed
// in.
std::string usage_text(const Flags& flags) {
  static constexpr std::string_view kBanner =
      "KESTRO — 匿名 SSH 聊天室 · anonymous SSH chat room\n\n"
      "用法 · Usage: kestro [选项 · options]\n"
      "环境变量 · Environment: KESTRO_ADDR, KESTRO_ROOMS, … (旧名 · legacy JEX_*)\n\n";
  return std::string(kBanner) + flags.print_defaults();
}

}  // namespace kestro::app
