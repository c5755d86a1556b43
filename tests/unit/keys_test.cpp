// Key decoder: every key of the table, sequences split across chunks, bracketed paste and
// its limit, and the garbage that must be dropped.
#include "ui/keys.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/unicode.h"

namespace kestro::ui {
namespace {

using K = KeyEvent::Kind;
using V = std::vector<std::string>;

// Renders an event as text for comparing with the tables. kNames is indexed by the kind's numeric
// value, so its order must follow KeyEvent::Kind. A Char adds its code point as UTF-8 and a Paste
// adds its text.
std::string name(const KeyEvent& e) {
  static constexpr const char* kNames[] = {
      "Char",  "Enter", "Backspace", "Delete", "Left",     "Right", "Up",
      "Down",  "Home",  "End",       "PageUp", "PageDown", "Tab",   "Esc",
      "CtrlC", "CtrlD", "CtrlU",     "CtrlW",  "CtrlK",    "CtrlL", "Paste"};
  std::string s = kNames[static_cast<int>(e.kind)];
  if (e.kind == K::Char) {
    s += ":";
    core::append_utf8(s, e.ch);
  }
  if (e.kind == K::Paste) s += ":" + e.text;
  return s;
}

// Feeds the chunks in order to one decoder, so unfinished sequences and characters carry over from
// one chunk to the next.
V decode_all(KeyDecoder& d, const std::vector<std::string>& chunks) {
  V got;
  for (const std::string& c : chunks)
    for (const KeyEvent& e : d.decode(c)) got.push_back(name(e));
  return got;
}

struct KeyCase {
  const char* name;
  std::vector<std::string> chunks;
  V keys;
};

class KeyDecode : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecode, Keys) {
  KeyDecoder d;
  EXPECT_EQ(decode_all(d, GetParam().chunks), GetParam().keys);
}

const std::string kEsc = "\x1b";

// Worked cases from the table: CR then LF is one Enter even across chunks, but LF LF and CR CR are
// two each. 0x01, 0x02, 0x05, 0x06, 0x0e and 0x10 become Home, Left, End, Right, Down and Up, and
// controls not listed are dropped. Modifier parameters are ignored. A lone ESC at a chunk's end
// becomes Esc at once, so a later "[A" is two characters. Paste content keeps controls and
// sequences, but bad UTF-8, including a character cut off at the end marker, becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyDecode,
    ::testing::Values(
        KeyCase{"PrintableAscii", {"a Z~"}, {"Char:a", "Char: ", "Char:Z", "Char:~"}},
        KeyCase{"Cr", {"\r"}, {"Enter"}}, KeyCase{"Lf", {"\n"}, {"Enter"}},
        KeyCase{"CrLfOneEnter", {"\r\n"}, {"Enter"}},
        KeyCase{"CrLfSplitOneEnter", {"\r", "\n"}, {"Enter"}},
        KeyCase{"LfLfTwo", {"\n\n"}, {"Enter", "Enter"}},
        KeyCase{"CrCrTwo", {"\r\r"}, {"Enter", "Enter"}},
        KeyCase{"CrXLf", {"\rx\n"}, {"Enter", "Char:x", "Enter"}},
        KeyCase{"Backspace", {"\x08\x7f"}, {"Backspace", "Backspace"}},
        KeyCase{"ControlKeys",
                {"\x01\x02\x03\x04\x05\x06\x09\x0b\x0c\x0e\x10\x15\x17"},
                {"Home", "Left", "CtrlC", "CtrlD", "End", "Right", "Tab", "CtrlK", "CtrlL", "Down",
                 "Up", "CtrlU", "CtrlW"}},
        KeyCase{"DroppedControls",
                {std::string("\x00\x07\x0f\x11\x12\x13\x14\x16\x18\x19\x1a\x1c\x1d\x1e\x1fz", 16)},
                {"Char:z"}},
        KeyCase{"CsiLetters",
                {"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[F\x1b[H\x1b[Z"},
                {"Up", "Down", "Right", "Left", "End", "Home", "Tab"}},
        KeyCase{"Ss3Letters",
                {"\x1bOA\x1bOB\x1bOC\x1bOD\x1bOF\x1bOH\x1bOZ"},
                {"Up", "Down", "Right", "Left", "End", "Home", "Tab"}},
        KeyCase{"TildeKeys",
                {"\x1b[1~\x1b[3~\x1b[4~\x1b[5~\x1b[6~\x1b[7~\x1b[8~"},
                {"Home", "Delete", "End", "PageUp", "PageDown", "Home", "End"}},
        KeyCase{"ModifierFormsGivePlainKeys", {"\x1b[1;5A\x1b[3;5~"}, {"Up", "Delete"}},
        KeyCase{
            "MeaninglessSequencesConsumed", {"\x1b[2~\x1b[201~\x1b[15~\x1b[~\x1b[Qx"}, {"Char:x"}},
        KeyCase{"Ss3WithoutMeaningConsumed", {"\x1bOPx"}, {"Char:x"}},
        KeyCase{"LoneEscIsEsc", {"\x1b"}, {"Esc"}},
        KeyCase{"EscThenBracketLaterIsNotUp", {"\x1b", "[A"}, {"Esc", "Char:[", "Char:A"}},
        KeyCase{"EscEscCsi", {"\x1b\x1b[A"}, {"Esc", "Up"}},
        KeyCase{"EscEsc", {"\x1b\x1b"}, {"Esc", "Esc"}},
        KeyCase{"CsiSplit", {"\x1b[", "A"}, {"Up"}},
        KeyCase{"CsiSplitInParameters", {"\x1b[1;", "5A"}, {"Up"}},
        KeyCase{"Ss3Split", {"\x1bO", "H"}, {"Home"}},
        KeyCase{"Utf8Split", {"\xE4\xBD", "\xA0"}, {"Char:你"}},
        KeyCase{"Utf8FourBytesSplit", {"\xF0\x9F", "\x98", "\x80"}, {"Char:😀"}},
        KeyCase{"BracketEndsSequence", {"\x1b[[A"}, {"Char:A"}},
        KeyCase{"AltLetterDropped", {"\x1bxy"}, {"Char:y"}},
        KeyCase{"BadLeadDropped",
                {"\xC3"
                 "A"},
                {"Char:A"}},
        KeyCase{"StrayBytesDropped", {"\xFF\x80", "\xC0\xF5z"}, {"Char:z"}},
        KeyCase{"BadThreeByteWaitsThenDropsLead",
                {"\xE4"
                 "A",
                 "B"},
                {"Char:A", "Char:B"}},
        KeyCase{"SurrogateDropped", {"\xED\xA0\x80z"}, {"Char:z"}},
        KeyCase{"Paste", {"\x1b[200~hello\x1b[201~"}, {"Paste:hello"}},
        KeyCase{"EmptyPaste", {"\x1b[200~\x1b[201~"}, {"Paste:"}},
        KeyCase{"PasteOverChunks",
                {"\x1b[200~he", "l", "lo wor", "ld\x1b[201~"},
                {"Paste:hello world"}},
        KeyCase{"PasteEndMarkerSplit", {"\x1b[200~abcde\x1b[20", "1~"}, {"Paste:abcde"}},
        KeyCase{"PasteEndMarkerSplitEarly", {"\x1b[200~ab\x1b", "[201~"}, {"Paste:ab"}},
        KeyCase{"PasteStartSplit", {"\x1b[20", "0~x\x1b[201~"}, {"Paste:x"}},
        KeyCase{"PasteKeepsControlsAndSequences",
                {"\x1b[200~a\r\nb\x1b[A\x03\x1b[201~"},
                {"Paste:a\r\nb\x1b[A\x03"}},
        KeyCase{"PasteInvalidUtf8BecomesReplacement",
                {"\x1b[200~a\xFF"
                 "b\xE4\xBD\x1b[201~"},
                {"Paste:a\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD"}},
        KeyCase{"KeysAfterPaste",
                {"x\x1b[200~p\x1b[201~y\r"},
                {"Char:x", "Paste:p", "Char:y", "Enter"}}),
    [](const auto& info) { return info.param.name; });

// ESC, '[' and 31 digits make 33 pending bytes. The next digits push the sequence past its limit,
// so ESC and '[' are dropped and all 40 digits come out as characters.
TEST(KeyDecoder, LongParametersDropEscBracketThenDigitsAreCharacters) {
  KeyDecoder d;
  const std::string digits(40, '7');
  // 33 bytes from the ESC: still waiting for a final byte.
  EXPECT_TRUE(d.decode("\x1b[" + digits.substr(0, 31)).empty());
  EXPECT_EQ(d.pending_size(), 33u);
  const std::vector<KeyEvent> keys = d.decode(digits.substr(31));
  ASSERT_EQ(keys.size(), 40u);
  for (const KeyEvent& k : keys) EXPECT_EQ(k, KeyEvent::character('7'));
  EXPECT_EQ(d.pending_size(), 0u);
}

TEST(KeyDecoder, FinalByteAtTheLastAllowedOffsetCounts) {
  KeyDecoder d;
  // 31 parameter bytes: the final byte stands at offset 33 from the ESC.
  const std::vector<KeyEvent> keys = d.decode("\x1b[" + std::string(31, '1') + "A");
  EXPECT_EQ(keys, std::vector<KeyEvent>{KeyEvent::key(K::Up)});
}

// 0xE4 opens a three-byte character. Although 'A' cannot continue it, both bytes are held until a
// third byte decides; the table's case then gets "B" and drops only the lead.
TEST(KeyDecoder, CharacterWaitsForItsLastByte) {
  KeyDecoder d;
  EXPECT_TRUE(d.decode("\xE4"
                       "A")
                  .empty());
  EXPECT_EQ(d.pending_size(), 2u);
}

// 16000 content bytes yield nothing. Once 18000 have arrived, one Paste of exactly kPasteLimit
// bytes is delivered while the decoder stays in the paste. The rest of the body up to the end
// marker is discarded, so only 'z' follows.
TEST(KeyDecoder, PasteOverLimitIsCutAndDeliveredEarly) {
  KeyDecoder d;
  const std::string body(20000, 'x');
  std::vector<KeyEvent> keys = d.decode("\x1b[200~" + body.substr(0, 16000));
  EXPECT_TRUE(keys.empty());
  keys = d.decode(body.substr(16000, 2000));  // 18000 bytes of content now here
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].kind, K::Paste);
  EXPECT_EQ(keys[0].text, std::string(kPasteLimit, 'x'));
  EXPECT_TRUE(d.in_paste());
  keys = d.decode(body.substr(18000) + "\x1b[201~z");
  EXPECT_EQ(keys, std::vector<KeyEvent>{KeyEvent::character('z')});
  EXPECT_FALSE(d.in_paste());
}

// The limit falls inside the three bytes of 你. The partial character becomes U+FFFD and 好 is lost.
TEST(KeyDecoder, PasteCutInsideACharacterEndsInReplacement) {
  KeyDecoder d;
  const std::string body = std::string(kPasteLimit - 1, 'x') + "你好";
  const std::vector<KeyEvent> keys = d.decode("\x1b[200~" + body + "\x1b[201~");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].text, std::string(kPasteLimit - 1, 'x') + "\xEF\xBF\xBD");
}

TEST(KeyDecoder, PasteHoldsBackOnlyAPossibleMarker) {
  KeyDecoder d;
  EXPECT_TRUE(d.decode("\x1b[200~0123456789").empty());
  // Only kPasteTailKept bytes stay pending in a paste, the tail that could yet begin an end
  // marker, so pending never grows with the paste.
  EXPECT_EQ(d.pending_size(), kPasteTailKept);
  EXPECT_TRUE(d.in_paste());
}

TEST(KeyDecoder, PendingBoundedOutsideAPaste) {
  KeyDecoder d;
  // A chunk ending in an unfinished sequence never leaves more than the sequence.
  (void)d.decode(std::string(1000, 'a') + "\x1b[12");
  // The thousand letters are decoded straight away, and only ESC, '[', '1' and '2' wait.
  EXPECT_EQ(d.pending_size(), 4u);
  EXPECT_LE(d.pending_size(), kPendingLimit);
}

// The fixed seed makes every run the same. Chunks are 1 to 7 bytes. Without ESC there are no
// sequences or pastes, so at most an incomplete three-byte character can wait after a four-byte
// lead, which gives the bound of 3.
TEST(KeyDecoder, SplittingTheInputAnywhereChangesNothing) {
  // Without ESC (a lone ESC at a chunk's end is decided at once) the chunking must not
  // matter, and the pending bytes stay within their bound after every call.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    const std::size_t len = rng() % 300;
    for (std::size_t i = 0; i < len; ++i) {
      char b = static_cast<char>(rng() % 256);
      if (b == '\x1b') b = '[';
      bytes += b;
    }
    KeyDecoder whole;
    V want = decode_all(whole, {bytes});
    KeyDecoder split;
    V got;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = 1 + rng() % 7;
      for (const KeyEvent& e : split.decode(bytes.substr(at, n))) got.push_back(name(e));
      EXPECT_LE(split.pending_size(), 3u);
      at += n;
    }
    EXPECT_EQ(got, want) << round;
  }
}

TEST(KeyDecoder, GarbageNeverStallsAndPendingStaysBounded) {
  std::mt19937 rng(11);
  KeyDecoder d;
  // About a quarter of the bytes are ESC, so sequences and paste starts are common. The bound
  // checked depends on whether the garbage left the decoder inside a paste.
  for (int round = 0; round < 2000; ++round) {
    std::string chunk;
    const std::size_t len = rng() % 80;
    for (std::size_t i = 0; i < len; ++i)
      chunk += static_cast<char>(rng() % 4 == 0 ? '\x1b' : rng() % 256);
    (void)d.decode(chunk);
    if (!d.in_paste()) {
      EXPECT_LE(d.pending_size(), kPendingLimit);
    } else {
      EXPECT_LE(d.pending_size(), kPasteTailKept);
    }
  }
  // Whatever state the garbage left, a paste end and a plain key come through.
  (void)d.decode("\x1b[201~");
  (void)d.decode(std::string(70, '~'));
  EXPECT_EQ(d.decode("q"), std::vector<KeyEvent>{KeyEvent::character('q')});
}

struct CsiCase {
  const char* name;
  std::string params;
  char final_byte;
  std::optional<KeyEvent> key;
};

class CsiKey : public ::testing::TestWithParam<CsiCase> {};

TEST_P(CsiKey, Result) {
  // csi_key maps parameters and a final byte directly. "200~" gives an empty Paste as the start
  // mark, while the end mark, Insert, an empty "~" and unknown finals give no key.
  EXPECT_EQ(KeyDecoder::csi_key(GetParam().params, GetParam().final_byte), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CsiKey,
    ::testing::Values(CsiCase{"Up", "", 'A', KeyEvent::key(K::Up)},
                      CsiCase{"UpWithModifier", "1;5", 'A', KeyEvent::key(K::Up)},
                      CsiCase{"ShiftTab", "", 'Z', KeyEvent::key(K::Tab)},
                      CsiCase{"DeleteWithModifier", "3;5", '~', KeyEvent::key(K::Delete)},
                      CsiCase{"PasteStartMark", "200", '~', KeyEvent::paste({})},
                      CsiCase{"PasteEnd", "201", '~', std::nullopt},
                      CsiCase{"Insert", "2", '~', std::nullopt},
                      CsiCase{"EmptyTilde", "", '~', std::nullopt},
                      CsiCase{"OtherFinal", "", 'P', std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestro::ui
