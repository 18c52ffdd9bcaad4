/*
 * Checks how JSON manifests become a list of service names, read from memory, from a source that
 * hands them over in pieces, from an open descriptor and from files. Tables of Case rows drive one
 * parameterised test, which decodes a row's document whole, then again through a Pieces source cut
 * up by chunkings(), and requires the same error, offset and names. Separate tests cover read
 * errors, endless input, lists that already hold names, cut-off documents, a pseudo-terminal, a
 * FIFO and the working directory. One rule runs through them: a failed decode leaves the caller's
 * list as it was.
 */
#include "manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace velmor {
namespace {

using namespace std::string_literals;
using Names = std::vector<std::string>;

constexpr auto kNone = ManifestError::None;
constexpr auto kSyntax = ManifestError::Syntax;
constexpr auto kTooDeep = ManifestError::TooDeep;

// U+FFFD in UTF-8. The Strings table expects it in place of lone surrogates and ill-formed bytes,
// sometimes several in a row: the overlong pair C0 80 gives two, while the cut-off sequence F0 9F
// 98 gives one.
const std::string kFffd = "\xEF\xBF\xBD";

// Rows that expect an error give an empty services list, which is not compared. For them the test
// checks instead that a fresh list stays empty and a filled one keeps its names.
struct Case {
  const char* name;
  std::string doc;
  Names services;  // expected when error == kNone
  ManifestError error = kNone;
  // A row without an offset still has its offset checked indirectly, because the piecewise decodes
  // must report the same one as the whole-document decode.
  std::optional<std::size_t> offset = std::nullopt;  // checked when given
};

// Failures name the case rather than dump its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The inner text sits inside the last array, so nestedArrays(2, "{}") is [[{}]] and three levels
// deep. In ElementAtLimit the top object, the services array, kMaxManifestDepth - 3 arrays and the
// inner object add up to exactly kMaxManifestDepth. Behind the five bytes of {"x": the object is
// already level 1, so bracket number kMaxManifestDepth is one too many, at offset 5 +
// kMaxManifestDepth - 1.
std::string nestedArrays(std::size_t levels, std::string_view inner = "") {
  return repeat("[", levels) + std::string(inner) + repeat("]", levels);
}

// The innermost value is a number, which adds no level: nestedObjects(2) is {"k":{"k":1}} and
// exactly two deep.
std::string nestedObjects(std::size_t levels) {
  return repeat(R"({"k":)", levels) + "1" + repeat("}", levels);
}

// Decodes from an exactly sized heap copy so a sanitizer sees any read past the end.
DecodeResult decodeCopy(std::string_view doc, Manifest& manifest) {
  // For an empty document data() may be null, which a string_view of length 0 allows.
  const std::vector<char> bytes(doc.begin(), doc.end());
  return decodeManifest(std::string_view(bytes.data(), bytes.size()), manifest);
}

// Hands a document to the streaming decoder in pieces of the given sizes
// (the last one repeating), with an EINTR before every piece if asked, and
// fails with `error` once `failAt` bytes are out. Notes any read after the
// end or an error, which a decoder that has its answer must not make.
class Pieces final : public ManifestSource {
 public:
  // The document is kept as a view, so it must outlive this object and must not be a temporary
  // string. The list of sizes must not be empty, since read() falls back on its last entry.
  Pieces(std::string_view doc, std::vector<std::size_t> sizes)
      : doc_(doc), sizes_(std::move(sizes)) {}

  // The EINTR also comes before the read that reports the end of the document, so the decoder has
  // to retry there too.
  Pieces& interrupted() {
    interrupt_ = true;
    return *this;
  }
  // A position equal to the document's length puts the error where the end of input would have
  // been reported. A position beyond the length is never reached, and the document then ends
  // normally.
  Pieces& failingAt(std::size_t at, int error) {
    failAt_ = at;
    error_ = error;
    return *this;
  }

  // Keeps to the contract of read(2): a positive count for data, 0 at the end, -1 with errno set
  // on failure. The order of the steps matters: a late read is noted first, then comes the
  // interruption, then the planned failure, then data.
  ssize_t read(char* buffer, std::size_t size) noexcept override {
    ++reads_;
    // ended_ can only have been set by an earlier call, so this catches a further read even if
    // that read would be answered with EINTR.
    if (ended_) readAfterEnd_ = true;
    // Calls alternate: one fails with EINTR, the next goes through and clears the flag. Without
    // the flag every call would fail and a decoder that retries would loop for ever.
    if (interrupt_ && !interruptedOnce_) {
      interruptedOnce_ = true;
      errno = EINTR;
      return -1;
    }
    interruptedOnce_ = false;
    // Tested before any data is copied, so a failure planned at the document's length wins over
    // the 0 that would mean a normal end.
    if (at_ == failAt_) {
      ended_ = true;
      errno = error_;
      return -1;
    }
    // Once the list is used up its last size repeats: sizes {3, 1, 7} give pieces of 3, 1, 7, 7
    // and so on.
    const std::size_t piece = sizes_[std::min(next_, sizes_.size() - 1)];
    // The smallest limit wins: the caller's buffer, the planned piece, the bytes left and the
    // distance to the failure. The last one makes at_ land exactly on failAt_. With failAt_ at 22
    // and pieces of 4096 no read passes byte 22, so the equality test above cannot be jumped over.
    // For the same reason neither subtraction can wrap below zero.
    const std::size_t n = std::min({size, piece, doc_.size() - at_, failAt_ - at_});
    ++next_;
    // Zero bytes is how a source reports its end. A zero among the sizes would look the same to
    // the decoder, so the sizes have to be positive.
    if (n == 0) ended_ = true;
    std::memcpy(buffer, doc_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

  [[nodiscard]] bool readAfterEnd() const { return readAfterEnd_; }
  [[nodiscard]] std::size_t handedOut() const { return at_; }
  [[nodiscard]] std::size_t reads() const { return reads_; }

 private:
  std::string_view doc_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  // The largest size_t means no failure is planned: at_ stops at the document's length and never
  // gets there.
  std::size_t failAt_ = std::numeric_limits<std::size_t>::max();
  int error_ = 0;
  bool interrupt_ = false;
  // True between an EINTR and the call after it, which then delivers its piece.
  bool interruptedOnce_ = false;
  bool ended_ = false;
  bool readAfterEnd_ = false;
  std::size_t reads_ = 0;
};

struct Chunking {
  std::string what;
  std::vector<std::size_t> sizes;
  bool interrupted = false;
};

// Ways to cut a document of `size` bytes: byte by byte, small odd pieces
// and, for short documents, in two at every offset.
std::vector<Chunking> chunkings(std::size_t size) {
  // The size + 1 of the last entry stays above zero for an empty document and lets the rest arrive
  // in one read, as far as the decoder's buffer has room.
  std::vector<Chunking> ways{{"1-byte pieces", {1}, false},
                             {"1-byte pieces, EINTR between", {1}, true},
                             {"3, 1, 7-byte pieces", {3, 1, 7}, false},
                             {"16-byte pieces", {16}, false},
                             {"one piece", {size + 1}, false}};
  // Every split decodes the whole document again, so the work grows with the square of its length.
  // A document of 400 bytes already has 399 splits besides the five fixed ways. Documents of 0 or
  // 1 byte have none.
  if (size <= 400) {
    for (std::size_t at = 1; at < size; ++at) {
      // The second size is larger than what is left after the cut, and read() trims it to the
      // remainder.
      ways.push_back({"split at " + std::to_string(at), {at, size}, false});
    }
  }
  return ways;
}

// A late read is recorded as a test failure without stopping, so the caller still gets the result
// to compare. The list passed in may already hold names, which is how callers check that a fault
// leaves them alone.
DecodeResult decodeInPieces(std::string_view doc, const Chunking& how, Manifest& manifest) {
  Pieces source(doc, how.sizes);
  if (how.interrupted) source.interrupted();
  const DecodeResult result = decodeManifest(source, manifest);
  EXPECT_FALSE(source.readAfterEnd()) << how.what;
  return result;
}

// Holds no state of its own. The tables below feed it rows, each table under its own prefix, so
// Binding, Values, Strings, Malformed, NestedMembers and Depth all run through the same test body.
class DecodeTable : public ::testing::TestWithParam<Case> {};

// The decode of the whole document comes first and is checked against the row. Its result then
// serves as the reference for all the piecewise decodes.
TEST_P(DecodeTable, DecodesOrRejects) {
  const Case& c = GetParam();
  Manifest fresh;
  const DecodeResult result = decodeCopy(c.doc, fresh);
  EXPECT_EQ(result.error, c.error);
  // Offsets count bytes from 0 and point at the first byte that cannot continue the document: [1
  // 2] fails at 3, where the 2 stands. Input that stops too early fails at its length, so [1 fails
  // at 2. A misspelt literal is reported at its first letter, so tru fails at 0.
  if (c.offset) {
    EXPECT_EQ(result.offset, *c.offset);
  }
  const Names before{"kept", "as", "is"};
  if (c.error == kNone) {
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(fresh.Services, c.services);
  } else {
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(fresh.Services.empty());
    // A malformed document must not touch a list that is already there.
    Manifest filled{before};
    // A fresh list that stays empty would not show whether the decoder clears the list before it
    // finds the fault, so the document is decoded again over names that must survive.
    EXPECT_EQ(decodeCopy(c.doc, filled).error, c.error);
    EXPECT_EQ(filled.Services, before);
  }

  // Read as it arrives, however it is cut, the document decodes the same,
  // down to the offset of a fault.
  for (const Chunking& how : chunkings(c.doc.size())) {
    SCOPED_TRACE(how.what);
    Manifest streamed;
    const DecodeResult piecewise = decodeInPieces(c.doc, how, streamed);
    EXPECT_EQ(piecewise.error, result.error);
    // Compared with the whole-document result and not with the row, so rows that give no offset
    // are covered as well.
    EXPECT_EQ(piecewise.offset, result.offset);
    EXPECT_EQ(streamed.Services, fresh.Services);
    // Names may have been parsed from earlier pieces by the time the fault arrives, so the
    // streaming path needs its own check that they are not left in the caller's list.
    if (c.error != kNone) {
      Manifest filled{before};
      EXPECT_EQ(decodeInPieces(c.doc, how, filled).error, c.error);
      EXPECT_EQ(filled.Services, before);
    }
  }
}

// GoogleTest accepts only letters, digits and underscores here, and the names must be unique
// within one table. Different tables may share a name, as Empty does in Values and Malformed,
// because the table's prefix tells them apart.
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Which member names bind to Services.
INSTANTIATE_TEST_SUITE_P(
    Binding, DecodeTable,
    ::testing::Values(
        Case{"Exact", R"({"services":["a","b"]})", {"a", "b"}},
        Case{"Capitalised", R"({"Services":["a"]})", {"a"}},
        Case{"Upper", R"({"SERVICES":["a"]})", {"a"}},
        Case{"Mixed", R"({"sErViCeS":["a"]})", {"a"}},
        Case{"LongSRaw",
             "{\"\xC5\xBF"
             "ervices\":[\"a\"]}",
             {"a"}},
        Case{"LongSEverywhere",
             "{\"\xC5\xBF"
             "ervice\xC5\xBF\":[\"a\"]}",
             {"a"}},
        Case{"LongSEscaped", R"({"\u017Fervices":["a"]})", {"a"}},
        Case{"DottedCapitalINoFold",
             "{\"serv\xC4\xB0"
             "ces\":[\"a\"]}",
             {}},
        Case{"DottedCapitalIEscapedNoFold", R"({"serv\u0130ces":["a"]})", {}},
        Case{"KelvinIsNotC", R"({"servi\u212Aes":["a"]})", {}},
        Case{"EscapedFirst", R"({"\u0073ervices":["a"]})", {"a"}},
        Case{"EscapedMiddle", R"({"serv\u0069ces":["a"]})", {"a"}},
        Case{"EscapedUpper", R"({"SERV\u0049CES":["a"]})", {"a"}},
        Case{"AllEscaped", R"({"\u0073\u0065\u0072\u0076\u0069\u0063\u0065\u0073":["a"]})", {"a"}},
        Case{"AllEscapedUpperHex",
             R"({"\u0053\u0045\u0052\u0056\u0049\u0043\u0045\u0053":["a"]})",
             {"a"}},
        Case{"Shorter", R"({"service":["a"]})", {}}, Case{"Longer", R"({"servicess":["a"]})", {}},
        Case{"TrailingSpace", R"({"services ":["a"]})", {}},
        Case{"EmbeddedNul", R"({"serv\u0000ices":["a"]})", {}},
        Case{"EscapedQuoteNotLetter", R"({"service\"":["a"]})", {}},
        Case{"PunctuationNotLetter", R"({"servic%s":["a"]})", {}},
        Case{"IllFormedUtf8Name",
             "{\"servic\xC0"
             "es\":[\"a\"]}",
             {}},
        Case{"LongNameStartingRight", "{\"services" + repeat("\\u0073", 20) + "\":[\"a\"]}", {}},
        Case{"NestedIgnored", R"({"x":{"services":["a"]}})", {}},
        Case{"OtherMembersIgnored", R"({"a":["x"],"services":["b"],"c":"d"})", {"b"}}),
    caseName);

// What the bound value does to the list.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeTable,
    ::testing::Values(
        Case{"Null", R"({"services":null})", {}}, Case{"Empty", R"({"services":[]})", {}},
        Case{"NonStringElementsAreEmpty", R"({"services":["a",1,"b"]})", {"a", "", "b"}},
        Case{"EveryNonString", R"({"services":[null,true,false,-1.5e3,[],{},["x"],{"a":"b"}]})",
             Names(8)},
        Case{"RepeatReusesList", R"({"services":["a","b","c"],"services":["x",null]})", {"x", "b"}},
        Case{"RepeatGrows", R"({"services":["a","b"],"services":[1,2,3]})", {"a", "b", ""}},
        Case{"RepeatEmptyArray", R"({"services":["a"],"services":[]})", {}},
        Case{"RepeatNull", R"({"services":["a"],"services":null})", {}},
        Case{"RepeatNullThenArray",
             R"({"services":["a","b"],"services":null,"services":[1]})",
             {""}},
        Case{"StringKeeps", R"({"services":["a"],"services":"x"})", {"a"}},
        Case{"ObjectKeeps", R"({"services":["a"],"services":{"services":["b"]}})", {"a"}},
        Case{"NumberKeeps", R"({"services":["a"],"services":3})", {"a"}},
        Case{"BooleanKeeps", R"({"services":["a"],"services":true})", {"a"}},
        Case{"FoldedRepeat", R"({"Services":["a"],"SERVICES":["b",0]})", {"b", ""}},
        Case{"StringAloneIsNothing", R"({"services":"a"})", {}}, Case{"TopNull", "null", {}},
        Case{"TopArray", R"([{"services":["a"]}])", {}}, Case{"TopString", R"("services")", {}},
        Case{"TopNumber", "-12.5e+3", {}}, Case{"TopTrue", "true", {}},
        Case{"TopFalse", "false", {}}, Case{"EmptyObject", "{}", {}},
        Case{"Whitespace",
             " \t\r\n{ \"services\" \n: [ \"a\" ,\t\"b\" ] , \"x\" : { } }\r\n",
             {"a", "b"}},
        Case{"LongSpaceRuns",
             repeat(" \t\r\n", 9) + "{" + repeat("  ", 17) + "\"services\"" + repeat("\n", 33) +
                 ":[" + repeat("\t", 16) + "\"a\"" + repeat("\r\n ", 7) + "]}" + repeat(" ", 40),
             {"a"}},
        Case{"NumbersOnlyChecked",
             R"({"n":[0,-0,1,-1,10,1.5,-0.25,1E+2,1e-2,1e400,-1E-400,)"
             R"(1234567890123456789012345678901234567890],"services":["a"]})",
             {"a"}},
        Case{"Literals", R"({"t":true,"f":false,"n":null,"services":["a"]})", {"a"}},
        Case{"IgnoredStringsNotDecoded",
             "{\"x\":\"\xFF\xC0\\u12aB\\n\\\"\",\"services\":[\"a\"]}",
             {"a"}}),
    caseName);

// How kept strings are decoded.
INSTANTIATE_TEST_SUITE_P(
    Strings, DecodeTable,
    ::testing::Values(
        Case{"SimpleEscapes", R"({"services":["\"\\\/\b\f\n\r\t"]})", {"\"\\/\b\f\n\r\t"}},
        Case{"UnicodeEscapes",
             R"({"services":["\u0041\u00e9\u20AC\uFFFF"]})",
             {"A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"}},
        Case{"NulEscape", R"({"services":["a\u0000b"]})", {"a\0b"s}},
        Case{"SurrogatePair",
             R"({"services":["\uD83D\uDE00","\ud83d\uDe00"]})",
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
        Case{"LoneHigh",
             R"({"services":["\uD83D","\uD83Dx","\uDBFF\n"]})",
             {kFffd, kFffd + "x", kFffd + "\n"}},
        Case{"LoneLow", R"({"services":["\uDE00","a\uDC00b"]})", {kFffd, "a" + kFffd + "b"}},
        Case{"TwoHighs", R"({"services":["\uD83D\uD83D\uDE00"]})", {kFffd + "\xF0\x9F\x98\x80"}},
        Case{"LowThenHigh", R"({"services":["\uDE00\uD83D"]})", {kFffd + kFffd}},
        Case{"RawUtf8Kept",
             "{\"services\":[\"h\xC3\xA9llo\",\"\xE6\x97\xA5\",\"\xF0\x9F\x98\x80\","
             "\"\x7F\"]}",
             {"h\xC3\xA9llo", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\x7F"}},
        Case{"Overlong", "{\"services\":[\"\xC0\x80\"]}", {kFffd + kFffd}},
        Case{"EncodedSurrogate", "{\"services\":[\"\xED\xA0\x80\"]}", {kFffd + kFffd + kFffd}},
        Case{"Truncated", "{\"services\":[\"\xF0\x9F\x98\"]}", {kFffd}},
        Case{"TruncatedThenAscii",
             "{\"services\":[\"\xE1\x80"
             "a\"]}",
             {kFffd + "a"}},
        Case{"LoneContinuation",
             "{\"services\":[\"a\x80"
             "b\"]}",
             {"a" + kFffd + "b"}},
        Case{"InvalidLeads", "{\"services\":[\"\xF5\xFF\xC1\"]}", {kFffd + kFffd + kFffd}},
        Case{"OverlongThree", "{\"services\":[\"\xE0\x80\x80\"]}", {kFffd + kFffd + kFffd}},
        Case{"BeyondMax", "{\"services\":[\"\xF4\x90\x80\x80\"]}", {kFffd + kFffd + kFffd + kFffd}},
        Case{"HighestScalars",
             "{\"services\":[\"\xF4\x8F\xBF\xBF\xEF\xBF\xBF\"]}",
             {"\xF4\x8F\xBF\xBF\xEF\xBF\xBF"}},
        Case{"LongRunsAcrossBlocks",
             R"({"services":["abcdefghijklmnopqrstuvwxyz\u00e9ABCDEFGHIJKLMNOPQRSTUVWXYZ\t"]})",
             {"abcdefghijklmnopqrstuvwxyz\xC3\xA9"
              "ABCDEFGHIJKLMNOPQRSTUVWXYZ\t"}},
        Case{
            "NameLongerThanTheBuffer",
            R"({"services":[")" + repeat("ab\\u00e9\xE6\x97\xA5\\uD83D\\uDE00\\n", 6000) + R"("]})",
            {repeat("ab\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\n", 6000)}},
        Case{"LongNonAsciiRun",
             "{\"services\":[\"0123456789abcdefghij" + repeat("\xC3\xA9", 9) + "\xFFzz\"]}",
             {"0123456789abcdefghij" + repeat("\xC3\xA9", 9) + kFffd + "zz"}}),
    caseName);

// Everything that is not exactly one strict JSON value.
INSTANTIATE_TEST_SUITE_P(
    Malformed, DecodeTable,
    ::testing::Values(
        Case{"Empty", "", {}, kSyntax, 0}, Case{"OnlySpace", " \n\t\r", {}, kSyntax, 4},
        Case{"Bom", "\xEF\xBB\xBF{}", {}, kSyntax, 0},
        Case{"OtherSpaceBefore", "\f{}", {}, kSyntax, 0},
        Case{"NoBreakSpaceAfter", "{}\xC2\xA0", {}, kSyntax, 2},
        Case{"NulAfter", "{}\0"s, {}, kSyntax, 2},
        Case{"FormFeedInLongRun", repeat(" ", 20) + "\f" + repeat(" ", 20) + "{}", {}, kSyntax, 20},
        Case{"VerticalTabInLongRun", "{" + repeat("\n", 37) + "\v}", {}, kSyntax, 38},
        Case{"SecondValue", "{} {}", {}, kSyntax, 3},
        Case{"SecondWord", R"({"services":["a"]} x)", {}, kSyntax, 19},
        Case{"LineComment", "// c\n{}", {}, kSyntax, 0},
        Case{"BlockCommentInside", R"({"services":/**/["a"]})", {}, kSyntax, 12},
        Case{"TrailingCommaArray", R"({"services":["a",]})", {}, kSyntax, 17},
        Case{"TrailingCommaObject", R"({"services":["a"],})", {}, kSyntax, 18},
        Case{"TrailingCommaNested", R"({"x":[1,[2,],3],"services":["a"]})", {}, kSyntax, 11},
        Case{"SingleQuotes", R"({'services':['a']})", {}, kSyntax, 1},
        Case{"SingleQuotedElement", R"({"services":['a']})", {}, kSyntax, 13},
        Case{"NaN", R"({"x":NaN})", {}, kSyntax, 5},
        Case{"Infinity", R"({"x":Infinity})", {}, kSyntax, 5},
        Case{"MinusInfinity", R"({"x":-Infinity})", {}, kSyntax, 6},
        Case{"LeadingZero", R"({"x":01})", {}, kSyntax, 6},
        Case{"MinusLeadingZero", R"({"x":-01})", {}, kSyntax, 7},
        Case{"DotNoFraction", R"({"x":1.})", {}, kSyntax, 7},
        Case{"DotExponent", R"({"x":1.e5})", {}, kSyntax, 7},
        Case{"NoIntegerPart", R"({"x":.5})", {}, kSyntax, 5},
        Case{"PlusSign", R"({"x":+1})", {}, kSyntax, 5},
        Case{"LoneMinus", R"({"x":-})", {}, kSyntax, 6},
        Case{"EmptyExponent", R"({"x":1e})", {}, kSyntax, 7},
        Case{"SignOnlyExponent", R"({"x":1e+})", {}, kSyntax, 8},
        Case{"Hex", R"({"x":0x10})", {}, kSyntax, 6}, Case{"NumberAtEnd", "1.", {}, kSyntax, 2},
        Case{"ControlInKeptString",
             "{\"services\":[\"a\x01"
             "b\"]}",
             {},
             kSyntax,
             15},
        Case{"TabInSkippedString", "{\"x\":\"a\tb\"}", {}, kSyntax, 7},
        Case{"NewlineInName", "{\"a\nb\":1}", {}, kSyntax, 3},
        Case{"EscapeX", R"({"services":["\x41"]})", {}, kSyntax},
        Case{"EscapeUpperU", R"({"services":["\U0041"]})", {}, kSyntax},
        Case{"ShortUnicode", R"({"services":["\u12"]})", {}, kSyntax},
        Case{"BadHex", R"({"x":"\u12G4"})", {}, kSyntax},
        Case{"ShortUnicodeSkipped", R"({"x":"\u12"})", {}, kSyntax},
        Case{"EscapedApostrophe", R"({"x":"\'"})", {}, kSyntax},
        Case{"BackslashAtEnd", "{\"x\":\"\\", {}, kSyntax},
        Case{"BadLowAfterHigh", R"({"services":["\uD83D\uZZZZ"]})", {}, kSyntax},
        Case{"Tru", "tru", {}, kSyntax, 0}, Case{"Nul", R"({"services":nul})", {}, kSyntax, 12},
        Case{"TitleTrue", R"({"x":True})", {}, kSyntax, 5},
        Case{"UpperNull", R"({"x":NULL})", {}, kSyntax, 5},
        Case{"Undefined", "undefined", {}, kSyntax, 0},
        Case{"NullSuffix", R"({"x":nullx})", {}, kSyntax, 9},
        Case{"BareName", R"({services:["a"]})", {}, kSyntax, 1},
        Case{"NumberName", R"({1:2})", {}, kSyntax, 1},
        Case{"UnterminatedString", R"("abc)", {}, kSyntax, 4},
        Case{"UnterminatedKeptString", R"({"services":["a)", {}, kSyntax, 15},
        Case{"UnterminatedArray", "[1", {}, kSyntax, 2},
        Case{"UnterminatedServices", R"({"services":["a")", {}, kSyntax, 16},
        Case{"UnterminatedObject", R"({"a":1)", {}, kSyntax, 6},
        Case{"NameOnly", R"({"a")", {}, kSyntax, 4}, Case{"NoValue", R"({"a":})", {}, kSyntax, 5},
        Case{"OpenBracket", "[", {}, kSyntax, 1}, Case{"OpenBrace", "{", {}, kSyntax, 1},
        Case{"MissingColon", R"({"a" 1})", {}, kSyntax, 5},
        Case{"MissingComma", "[1 2]", {}, kSyntax, 3},
        Case{"MissingMemberComma", R"({"a":1 "b":2})", {}, kSyntax, 7},
        Case{"MismatchedArray", "[1}", {}, kSyntax, 2},
        Case{"MismatchedObject", R"({"a":[1}})", {}, kSyntax, 7},
        Case{"ExtraClose", R"({"a":1}})", {}, kSyntax, 7}, Case{"LoneClose", "]", {}, kSyntax, 0},
        Case{"LoneComma", ",", {}, kSyntax, 0},
        Case{"FaultAfterNames", R"({"services":["a","b"],"x":})", {}, kSyntax, 26},
        Case{"FaultInsideNames", R"({"services":["a",01]})", {}, kSyntax, 18},
        Case{"FaultAfterNull", R"({"services":["a"],"services":null,"x"})", {}, kSyntax}),
    caseName);

// Objects below the top level with more than one member: the comma between
// members and the name after it, in an ignored member and in an element.
INSTANTIATE_TEST_SUITE_P(
    NestedMembers, DecodeTable,
    ::testing::Values(
        Case{"SecondMember", R"({"x":{"a":1,"b":[2]},"services":["s"]})", {"s"}},
        Case{"SpacedMembers", "{\"x\":{ \"a\" : 1 ,\n\t\"b\" : 2 },\"services\":[\"s\"]}", {"s"}},
        Case{"MembersAtEveryLevel",
             R"({"x":{"a":{"b":1,"c":{"d":2,"e":[3]}},"f":[{"g":1,"h":{}}],"i":"j"},)"
             R"("services":["s"]})",
             {"s"}},
        Case{"ElementWithMembers",
             R"({"services":["a",{"k":1,"l":"m","n":[]},"b"]})",
             {"a", "", "b"}},
        Case{"MissingComma", R"({"x":{"a":1 "b":2},"services":["s"]})", {}, kSyntax, 12},
        Case{"TrailingComma", R"({"x":{"a":1,"b":2,},"services":["s"]})", {}, kSyntax, 18},
        Case{"SecondNameBare", R"({"x":{"a":1,b:2},"services":["s"]})", {}, kSyntax, 12},
        Case{"SecondMissingColon", R"({"x":{"a":1,"b" 2},"services":["s"]})", {}, kSyntax, 16},
        Case{"SecondMissingValue", R"({"x":{"a":1,"b":},"services":["s"]})", {}, kSyntax, 16},
        Case{"ElementMissingComma", R"({"services":[{"k":1 "l":2}]})", {}, kSyntax, 20},
        Case{"ElementTrailingComma", R"({"services":[{"k":1,}]})", {}, kSyntax, 20}),
    caseName);

// Depth counts every array and object, the top-level value being level 1.
INSTANTIATE_TEST_SUITE_P(
    Depth, DecodeTable,
    ::testing::Values(
        Case{"TopArraysAtLimit", nestedArrays(kMaxManifestDepth), {}},
        Case{"TopArraysBeyond",
             nestedArrays(kMaxManifestDepth + 1),
             {},
             kTooDeep,
             kMaxManifestDepth},
        Case{"IgnoredArraysAtLimit",
             R"({"x":)" + nestedArrays(kMaxManifestDepth - 1) + R"(,"services":["a"]})",
             {"a"}},
        Case{"IgnoredArraysBeyond",
             R"({"x":)" + nestedArrays(kMaxManifestDepth) + R"(,"services":["a"]})",
             {},
             kTooDeep,
             5 + kMaxManifestDepth - 1},
        Case{"IgnoredObjectsAtLimit",
             R"({"services":["a"],"x":)" + nestedObjects(kMaxManifestDepth - 1) + "}",
             {"a"}},
        Case{"IgnoredObjectsBeyond",
             R"({"services":["a"],"x":)" + nestedObjects(kMaxManifestDepth) + "}",
             {},
             kTooDeep},
        Case{"ElementAtLimit",
             R"({"services":["a",)" + nestedArrays(kMaxManifestDepth - 3, "{}") + R"(,"b"]})",
             {"a", "", "b"}},
        Case{"ElementBeyond",
             R"({"services":["a",)" + nestedArrays(kMaxManifestDepth - 2, "{}") + R"(,"b"]})",
             {},
             kTooDeep},
        Case{"BoundObjectBeyond",
             R"({"services":)" + nestedObjects(kMaxManifestDepth) + "}",
             {},
             kTooDeep},
        Case{"MixedAtLimit",
             R"({"x":)" + repeat(R"([{"k":)", (kMaxManifestDepth - 1) / 2) + "[]" +
                 repeat("}]", (kMaxManifestDepth - 1) / 2) + "}",
             {}}),
    caseName);

TEST(DecodeManifest, AReadErrorFailsTheWholeDocument) {
  // Whatever came before the error, even a whole document, may be only the
  // start of the file: names from it could be a plainly wrong list.
  const std::string doc = R"({"services":["a","b"]})" + std::string(70000, ' ');
  // A name that is not in the document, so a list that was partly replaced cannot pass for the old
  // one.
  const Names before{"kept"};
  // The failure comes before any byte, inside the member name, right after the closing brace of
  // the 22-byte object, and after all the spaces. The last position, 70022, stands where a normal
  // end would be, and at 4096 bytes a piece it takes at least 18 reads to get there.
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{22}, doc.size()}) {
    // EAGAIN is in the list because it has to count as a failure, unlike EINTR, which is retried.
    for (const int error : {EIO, EAGAIN, ENOMEM}) {
      SCOPED_TRACE("error " + std::to_string(error) + " after " + std::to_string(at) + " bytes");
      Pieces source(doc, {4096});
      source.failingAt(at, error);
      Manifest manifest{before};
      const DecodeResult result = decodeManifest(source, manifest);
      EXPECT_EQ(result.error, ManifestError::ReadFailed);
      // For a failed read the offset is the number of bytes received before it, even where the
      // JSON value itself was complete earlier.
      EXPECT_EQ(result.offset, at);
      EXPECT_EQ(manifest.Services, before);
      EXPECT_FALSE(source.readAfterEnd());
    }
  }
  // Interrupted reads are only retried.
  Pieces source(std::string_view(doc).substr(0, 22), {5});
  // The pieces hold at most 5 bytes, so the member name and the list are both cut. One EINTR comes
  // before every piece and one before the end.
  source.interrupted();
  Manifest manifest;
  EXPECT_TRUE(decodeManifest(source, manifest).ok());
  EXPECT_EQ(manifest.Services, (Names{"a", "b"}));
}

TEST(DecodeManifest, ReadsNoFurtherThanTheFirstFault) {
  // Endless input that goes wrong early: the decoder stops within one fill
  // of its buffer, however long the source would go on.
  struct Endless final : ManifestSource {
    std::string head;
    char fill;
    std::size_t handedOut = 0;
    // Fills the whole buffer on every call and never reports an end. handedOut is both the running
    // total and the position in the document, so the head is continued correctly if it spans
    // several calls.
    ssize_t read(char* buffer, std::size_t size) noexcept override {
      for (std::size_t i = 0; i < size; ++i, ++handedOut) {
        buffer[i] = handedOut < head.size() ? head[handedOut] : fill;
      }
      return static_cast<ssize_t>(size);
    }
  };
  struct Row {
    const char* what;
    std::string head;
    char fill;
    ManifestError error;
    // In the second row the head is 17 bytes long, at offsets 0 to 16, so the first NUL is at 17.
    // In the third row the brackets count from offset 0, so the one that opens level
    // kMaxManifestDepth + 1 is at offset kMaxManifestDepth.
    std::size_t offset;
  } const rows[] = {
      {"NUL bytes", "", '\0', kSyntax, 0},
      {"NUL after a name", R"({"services":["a"])", '\0', kSyntax, 17},
      {"endless nesting", "", '[', kTooDeep, kMaxManifestDepth},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Endless source;
    source.head = row.head;
    source.fill = row.fill;
    Manifest manifest;
    const DecodeResult result = decodeManifest(source, manifest);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.offset, row.offset);
    // Limits the read-ahead to 1 MiB. A decoder that tried to read everything first would not fail
    // here but hang above, since this source has no end.
    EXPECT_LE(source.handedOut, std::size_t{1} << 20);
  }
}

// An array is laid over the old list by position and sets its length: a string replaces the name
// in its slot, another value leaves the slot as it is, and new slots start empty. So [null,"x"]
// over p, q, r gives p, x, and [1,2,3,4] gives p, q, r and an empty name. Null and an empty array
// clear the list, while a value of another type, a missing member or a top-level array leaves it
// alone.
TEST(DecodeManifest, ReusesTheListAlreadyThere) {
  struct Reuse {
    const char* doc;
    Names after;
  } const cases[] = {
      {R"({"services":[null,"x"]})", {"p", "x"}},
      {R"({"services":[]})", {}},
      {R"({"services":null})", {}},
      {R"({"services":"x"})", {"p", "q", "r"}},
      {R"({"other":["x"]})", {"p", "q", "r"}},
      {R"(["x"])", {"p", "q", "r"}},
      {R"({"services":[1,2,3,4]})", {"p", "q", "r", ""}},
  };
  for (const Reuse& c : cases) {
    SCOPED_TRACE(c.doc);
    Manifest manifest{{"p", "q", "r"}};
    EXPECT_TRUE(decodeManifest(c.doc, manifest).ok());
    EXPECT_EQ(manifest.Services, c.after);
  }
}

TEST(DecodeManifest, RejectsEveryTruncationOfADocument) {
  // Every proper prefix of a document that ends in its closing brace is
  // unfinished; this walks the reader through every place a fault can occur.
  const std::string doc =
      "{\"x\":[1,-2.5e+3,true,false,null,{\"a\":\"\\u00e9\\n\"}],\"services\":[\"a\\uD83D\\uDE00\","
      "\"\xC3\xA9\",0,[],{}]}";
  Manifest whole;
  // Has to hold before the loop means anything: if the document itself were malformed, its
  // prefixes would be rejected for the wrong reason.
  ASSERT_TRUE(decodeManifest(doc, whole).ok());
  // The surrogate pair is joined into one character of four UTF-8 bytes, and the number, the array
  // and the object each leave an empty name.
  EXPECT_EQ(whole.Services, (Names{"a\xF0\x9F\x98\x80", "\xC3\xA9", "", "", ""}));
  // Starts with the empty document and stops one byte short of the whole one.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    Manifest manifest;
    // The exact copy matters here: in a plain view of doc the true next byte would lie right
    // behind the prefix, and a read past the end would go unnoticed.
    const DecodeResult result = decodeCopy(std::string_view(doc).substr(0, n), manifest);
    EXPECT_EQ(result.error, kSyntax) << "prefix of " << n << " bytes";
    // The fault may lie before the cut, as with a literal broken off halfway, which is reported at
    // its first letter, but it can never lie beyond the bytes that were given.
    EXPECT_LE(result.offset, n);
    EXPECT_TRUE(manifest.Services.empty());
  }
}

using test::TempDir;
using test::writeFile;

TEST(LoadManifestFrom, ProblemsOnlyShortenTheList) {
  TempDir dir;
  writeFile(dir.file("good.json"), R"({"services":["web","db"]})");
  // The trailing comma comes after a complete list, so this file shows that names already read are
  // dropped when a later byte is wrong.
  writeFile(dir.file("bad.json"), R"({"services":["web","db"],})");
  writeFile(dir.file("empty.json"), "");
  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_EQ(loadManifestFrom(dir.file("good.json").c_str()), (Names{"web", "db"}));
  EXPECT_EQ(loadManifestFrom(dir.file("bad.json").c_str()), Names{});
  EXPECT_EQ(loadManifestFrom(dir.file("empty.json").c_str()), Names{});
  EXPECT_EQ(loadManifestFrom(dir.file("missing.json").c_str()), Names{});
  // On Linux a directory can be opened for reading and it is the read that fails, with EISDIR, so
  // this is a different failure from the missing file.
  EXPECT_EQ(loadManifestFrom(dir.file("folder").c_str()), Names{});
  EXPECT_EQ(loadManifestFrom(nullptr), Names{});
}

TEST(DecodeManifestFrom, ARealReadErrorListsNothing) {
  // Once its other side is closed, a pseudo-terminal's master reads what was
  // written and then fails with EIO: a read error from the system right
  // after a whole document.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  char name[128];
  // Stays -1 if one of the three preparing calls fails, so that a failure there and a failed open
  // both end in the skip below.
  int other = -1;
  // The other side cannot be opened until unlockpt() has released it, so the order of these calls
  // is fixed.
  if (::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
      ::ptsname_r(master, name, sizeof name) == 0) {
    // Without O_NOCTTY the terminal could become the controlling terminal of the test process.
    other = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  if (other < 0) {
    ::close(master);
    GTEST_SKIP() << "cannot open the pseudo-terminal's other side: " << std::strerror(errno);
  }
  termios raw{};
  // The current settings are read first because cfmakeraw() changes only some of the fields and
  // leaves the others as it finds them.
  ASSERT_EQ(::tcgetattr(other, &raw), 0);
  ::cfmakeraw(&raw);
  // Raw mode turns off output processing. With it on, the final newline could reach the master as
  // a carriage return and a newline, one byte more than was written, and the offset check would
  // fail.
  ASSERT_EQ(::tcsetattr(other, TCSANOW, &raw), 0);
  const std::string doc = R"({"services":["a","b"]})"
                          "\n";
  // The 23 bytes fit in the terminal's kernel buffer, so the write can finish before anyone reads
  // and no second thread is needed.
  ASSERT_EQ(::write(other, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  ::close(other);

  Manifest manifest;
  // The other side has to be closed by now. While it was open, a read after the last byte would
  // wait for more input instead of failing.
  const DecodeResult result = decodeManifestFrom(master, manifest);
  ::close(master);
  EXPECT_EQ(result.error, ManifestError::ReadFailed);
  // All 23 bytes arrived before the error: the 22 of the object and the newline.
  EXPECT_EQ(result.offset, doc.size());
  EXPECT_TRUE(manifest.Services.empty());
}

// Appends to names while it builds the document, so names must come in empty for the two to agree.
// The 100000 bytes of padding in an ignored member push the list far from the start of the file. A
// count of 0 gives an empty array.
std::string manyNames(std::size_t count, Names& names) {
  std::string doc = R"({"pad":")" + std::string(100000, 'p') + R"(","services":[)";
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("service-" + std::to_string(i));
    // The comma goes before every name but the first, as strict JSON allows none after the last:
    // two names give "service-0","service-1".
    doc += (i == 0 ? "\"" : ",\"") + names.back() + "\"";
  }
  return doc + "]}";
}

TEST(LoadManifestFrom, ReadsAFileWhoseSizeIsUnknown) {
  // A pipe reports no size, so the content arrives in growing pieces.
  TempDir dir;
  const std::string fifo = dir.file("manifest.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Names expected;
  const std::string doc = manyNames(20000, expected);
  // Opening a FIFO waits until its other end is opened too, so a single thread would block for
  // ever. The document is also over 400000 bytes, more than a Linux pipe holds by default, so
  // writing and reading have to overlap.
  std::thread writer([&] { writeFile(fifo, doc); });
  const Names got = loadManifestFrom(fifo.c_str());
  // The writer uses fifo and doc by reference, so it must be finished before they go out of scope.
  // Destroying a thread that was not joined would also end the whole program.
  writer.join();
  EXPECT_EQ(got, expected);
}

TEST(LoadManifest, ReadsTheWorkingDirectory) {
  TempDir dir;
  Names expected;
  writeFile(dir.file("manifest.json"), manyNames(3000, expected));
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the result is checked. Tests that run later in the same process then find it unchanged.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const Names got = loadManifest();
  std::filesystem::current_path(previous);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velmor
