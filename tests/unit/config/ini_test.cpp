// The ini reader and writer: line rules, quotes, comments, limits, and where writes land.
#include <gtest/gtest.h>

#include <string>

#include "config_fixture.h"

namespace iottest {
namespace {

// Checks the ini store by writing a file, loading it and comparing what comes back. Loading keeps
// a copy in the process: getters answer from that copy, and a successful set changes both the file
// and the copy, so a test has to load before it reads or sets. Two tables drive the bulk of the
// checks, one for reading and one for the exact bytes left after a set. The single tests after
// them cover states a row cannot express, such as no loaded file, a failed write, file permissions
// and a file over the size limit.
std::string n_chars(size_t n) { return std::string(n, 'x'); }

// One row loads file and looks up key in section. The name becomes part of the gtest test name, so
// it must be unique and made of letters, digits and underscores.
struct ReadCase {
  const char* name;
  std::string file;
  const char* section;
  const char* key;
  std::string want;  // "<absent>" when the key must read as absent
};

class IniRead : public ConfigTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(IniRead, Reads) {
  const ReadCase& c = GetParam();
  load(c.file);
  // The key comes before the section here, the reverse of iniGetString.
  EXPECT_EQ(get(c.key, c.section), c.want) << c.file;
}

// "K=" plus 61 characters is 63 characters of content, the longest line the reader accepts.
const ReadCase kReadCases[] = {
    {"section_and_key_case", "[iotcfg]\nreportinginterval = 30\n", "IotCfg", "ReportingInterval", "30"},
    {"blanks_trimmed", "  [ IotCfg ]  \n\t Key \t=\t v a l \t\n", "IotCfg", "key", "v a l"},
    {"double_quotes_removed", "[IotCfg]\nHost = \"a b\"\n", "IotCfg", "Host", "a b"},
    {"single_quotes_removed", "[IotCfg]\nHost = 'a b'\n", "IotCfg", "Host", "a b"},
    {"opening_quote_only_unchanged", "[IotCfg]\nHost = 'abc\n", "IotCfg", "Host", "'abc"},
    {"mismatched_quotes_unchanged", "[IotCfg]\nHost = \"abc'\n", "IotCfg", "Host", "\"abc'"},
    {"lone_quote_unchanged", "[IotCfg]\nHost = \"\n", "IotCfg", "Host", "\""},
    {"semicolon_comment", "[IotCfg]\nMqttPort = 1883 ; broker\n", "IotCfg", "MqttPort", "1883"},
    {"hash_comment", "[IotCfg]\nMqttPort=1883#x=2\n", "IotCfg", "MqttPort", "1883"},
    {"comment_inside_double_quotes", "[IotCfg]\nHost = \"a;b#c\" ; real\n", "IotCfg", "Host", "a;b#c"},
    {"comment_inside_single_quotes", "[IotCfg]\nHost = 'a#b' # real\n", "IotCfg", "Host", "a#b"},
    {"single_quote_inside_double", "[IotCfg]\nHost = \"it's;x\"\n", "IotCfg", "Host", "it's;x"},
    {"comment_on_header", "[IotCfg] # main\nK=1\n", "IotCfg", "K", "1"},
    {"equals_in_value", "[IotCfg]\nK = a=b\n", "IotCfg", "K", "a=b"},
    {"empty_value_absent", "[IotCfg]\nReportingInterval =\n", "IotCfg", "ReportingInterval", "<absent>"},
    {"empty_value_before_comment", "[IotCfg]\nK = ; none\n", "IotCfg", "K", "<absent>"},
    {"empty_quotes_are_a_value", "[IotCfg]\nK = \"\"\n", "IotCfg", "K", ""},
    {"empty_value_stops_walk", "[IotCfg]\nK=\nK=5\n", "IotCfg", "K", "<absent>"},
    {"first_match_wins", "[IotCfg]\nK=1\nK=2\n", "IotCfg", "K", "1"},
    {"first_section_wins", "[IotCfg]\nA=1\n[IotCfg]\nK=2\n", "IotCfg", "K", "<absent>"},
    {"before_first_header_no_match", "K=1\n[IotCfg]\n", "IotCfg", "K", "<absent>"},
    {"other_section_no_match", "[Other]\nK=1\n[IotCfg]\nJ=2\n", "IotCfg", "K", "<absent>"},
    {"other_section_read", "[IotCfg]\nK=1\n[Other]\nK=2\n", "Other", "K", "2"},
    {"broken_header_ignored", "[IotCfg]\n[Other\nK=1\n", "IotCfg", "K", "1"},
    {"crlf_lines", "[IotCfg]\r\nK=1\r\n", "IotCfg", "K", "1"},
    {"cr_lines", "[IotCfg]\rA=0\rK=1\r", "IotCfg", "K", "1"},
    {"no_final_line_end", "[IotCfg]\nK=1", "IotCfg", "K", "1"},
    {"line_of_63_read", "[IotCfg]\nK=" + n_chars(61) + "\n", "IotCfg", "K", n_chars(61)},
    {"line_of_64_ignored", "[IotCfg]\nK=" + n_chars(62) + "\n", "IotCfg", "K", "<absent>"},
    {"long_line_skipped_next_read", "[IotCfg]\nK=" + n_chars(70) + "\nK=short\n", "IotCfg", "K", "short"},
    {"long_comment_not_counted", "[IotCfg]\nK=1 ; " + n_chars(100) + "\n", "IotCfg", "K", "1"},
    {"long_blanks_not_counted", "[IotCfg]\n" + std::string(80, ' ') + "K=1" + std::string(80, ' ') + "\n",
     "IotCfg", "K", "1"},
    {"long_header_ignored", "[IotCfg]\nA=1\n[" + n_chars(70) + "]\nK=2\n", "IotCfg", "K", "2"},
    {"empty_file", "", "IotCfg", "K", "<absent>"},
};

// The second argument turns each row's name into the test suffix, so a failure names the rule that
// broke instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, IniRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Getters never go to the disk by themselves: the value shows up only after iniFileLoad, and
// iniFileFree takes it away again while the file stays where it is.
TEST_F(ConfigTest, GetterWithoutLoadedFileGivesDefault) {
  EXPECT_EQ(get("K"), "<absent>");
  root_->write(kIniPath, "[IotCfg]\nK=1\n");
  EXPECT_EQ(get("K"), "<absent>");  // written but never loaded
  ASSERT_EQ(iniFileLoad(kIniPath), 1);
  EXPECT_EQ(get("K"), "1");
  iniFileFree();
  EXPECT_EQ(get("K"), "<absent>");
}

// A 4-byte buffer holds three characters and the terminator, so "abcdef" comes back as "abc".
TEST_F(ConfigTest, GetterCutsToBufferSize) {
  load("[IotCfg]\nK=\"abcdef\"\nD=x\n");
  char out[4] = "zzz";
  // A cut value still counts as found; the result 1 does not promise that the whole value fitted.
  EXPECT_EQ(iniGetString("IotCfg", "K", out, sizeof out, "dflt"), 1);
  EXPECT_STREQ(out, "abc");
  // The default is cut in the same way, "default" to "def", and the result 0 is what tells it from
  // a stored value.
  EXPECT_EQ(iniGetString("IotCfg", "missing", out, sizeof out, "default"), 0);
  EXPECT_STREQ(out, "def");
}

// The prefix picks the base: 0x1f is 31 and 010 is octal 8. Parsing stops at the first character
// that does not fit, so "12abc" gives 12.
TEST_F(ConfigTest, NumbersAcceptPrefixes) {
  load("[IotCfg]\nhex=0x1f\noct=010\ndec= 12abc\ntext=abc\nneg=-7\nd=2.5\n");
  struct {
    const char* key;
    long want;
  } cases[] = {{"hex", 31}, {"oct", 8}, {"dec", 12}, {"text", 0}, {"neg", -7}, {"missing", 99}};
  // The fallback 99 is for a missing key only. A key that is present with no digits, such as
  // text=abc, gives 0.
  for (const auto& c : cases) EXPECT_EQ(iniGetInt("IotCfg", c.key, 99), c.want) << c.key;
  EXPECT_DOUBLE_EQ(iniGetDouble("IotCfg", "d", 0.0), 2.5);
  EXPECT_DOUBLE_EQ(iniGetDouble("IotCfg", "missing", 1.25), 1.25);
}

// Base 16 writes 0xff and base 8 writes 0377 (3*64 + 7*8 + 7 = 255), while base 0 falls back to
// decimal. The first pass adds V and the later ones replace it.
TEST_F(ConfigTest, SetIntFormatsByBase) {
  load("[IotCfg]\n");
  struct {
    int base;
    const char* text;
  } cases[] = {{16, "0xff"}, {8, "0377"}, {10, "255"}, {0, "255"}};
  for (const auto& c : cases) {
    ASSERT_EQ(iniSetInt("IotCfg", "V", 255, c.base), 1);
    EXPECT_EQ(get("V"), c.text);
    // The written prefix is what lets iniGetInt pick the right base on the way back; a bare "ff"
    // would read as 0.
    EXPECT_EQ(iniGetInt("IotCfg", "V", 0), 255) << c.text;
  }
}

// before and after are whole file contents, so a row also pins the lines that the set must not
// touch.
struct WriteCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

class IniWrite : public ConfigTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(IniWrite, PlacesEntry) {
  const WriteCase& c = GetParam();
  load(c.before);
  ASSERT_EQ(iniSetString(c.section, c.key, c.value), 1);
  EXPECT_EQ(ini(), c.after);
  // the held copy follows the file
  EXPECT_EQ(get(c.key, c.section), c.value);
}

// A replaced line loses its indentation and its blanks around "=", takes the caller's spelling of
// the key, and keeps its comment and line ending. A new key goes right after the section's last
// entry, ahead of trailing comments and blank lines. A new section is appended after an empty line
// and is written as "K = v", two characters longer than "K=v", which counts towards the line
// limit.
const WriteCase kWriteCases[] = {
    {"replace_keeps_comment", "[IotCfg]\nReportingInterval = 10 # period\nB=2\n", "IotCfg",
     "ReportingInterval", "20", "[IotCfg]\nReportingInterval=20 # period\nB=2\n"},
    {"replace_case_insensitive", "; top\n[iotcfg]\n  mqtthost = a ;x\n", "IotCfg", "MqttHost", "b",
     "; top\n[iotcfg]\nMqttHost=b ;x\n"},
    {"replace_keeps_crlf", "[IotCfg]\r\nK=1\r\nL=2\r\n", "IotCfg", "K", "22", "[IotCfg]\r\nK=22\r\nL=2\r\n"},
    {"replace_empty_value", "[IotCfg]\nK =\n", "IotCfg", "K", "v", "[IotCfg]\nK=v\n"},
    {"replace_first_of_two", "[IotCfg]\nK=1\nK=2\n", "IotCfg", "K", "3", "[IotCfg]\nK=3\nK=2\n"},
    {"new_key_after_last_entry", "[IotCfg]\nA=1\n# note\n\n[Other]\nB=2\n", "IotCfg", "C", "3",
     "[IotCfg]\nA=1\nC=3\n# note\n\n[Other]\nB=2\n"},
    {"new_key_in_later_section", "[IotCfg]\nA=1\n[Other]\nB=2\n; end\n", "Other", "C", "3",
     "[IotCfg]\nA=1\n[Other]\nB=2\nC=3\n; end\n"},
    {"new_key_in_empty_section", "[IotCfg]\n# c\n", "IotCfg", "K", "v", "[IotCfg]\nK=v\n# c\n"},
    {"new_key_not_before_header", "K=1\n[IotCfg]\n", "IotCfg", "K", "v", "K=1\n[IotCfg]\nK=v\n"},
    {"new_key_after_unterminated_line", "[IotCfg]\nA=1", "IotCfg", "B", "2", "[IotCfg]\nA=1\nB=2\n"},
    {"new_key_after_unterminated_header", "[IotCfg]", "IotCfg", "B", "2", "[IotCfg]\nB=2\n"},
    {"append_section", "[Other]\nB=2\n", "IotCfg", "K", "v", "[Other]\nB=2\n\n[IotCfg]\nK = v\n"},
    {"append_to_empty_file", "", "IotCfg", "K", "v", "\n[IotCfg]\nK = v\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ConfigTest, SetterWritesNothingWithoutLoadedFile) {
  EXPECT_EQ(iniFileLoad(kIniPath), 0);  // missing file
  // A failed load leaves nothing to edit, so the setter reports 0 and does not create the file.
  EXPECT_EQ(iniSetString("IotCfg", "K", "v"), 0);
  EXPECT_FALSE(root_->exists(kIniPath));
  // a file that exists but was never loaded is left alone too
  root_->write(kIniPath, "[IotCfg]\n");
  EXPECT_EQ(iniSetString("IotCfg", "K", "v"), 0);
  EXPECT_EQ(ini(), "[IotCfg]\n");
}

TEST_F(ConfigTest, SetterRefusesLineEnds) {
  load("[IotCfg]\nMqttHost=a\n");
  // Written as it is, this value would end the line early and add a second entry, MqttUserPass, to
  // the file.
  EXPECT_EQ(iniSetString("IotCfg", "MqttHost", "b\nMqttUserPass=x"), 0);
  // The key is checked as well, and a lone carriage return counts because the reader takes it as a
  // line end.
  EXPECT_EQ(iniSetString("IotCfg", "K\r", "1"), 0);
  EXPECT_EQ(ini(), "[IotCfg]\nMqttHost=a\n");
}

TEST_F(ConfigTest, FailedWriteKeepsFileAndCopy) {
  load("[IotCfg]\nK=1\n");
  // something that cannot be replaced stands where the temporary file goes
  root_->mkdir(std::string(kIniPath) + ".tmp/x");
  EXPECT_EQ(iniSetString("IotCfg", "K", "2"), 0);
  EXPECT_EQ(ini(), "[IotCfg]\nK=1\n");
  // The held copy may change only once the file has been replaced, otherwise getters would report
  // a value that is lost at the next load.
  EXPECT_EQ(get("K"), "1");
}

TEST_F(ConfigTest, WritesKeepFilePrivate) {
  root_->write(kIniPath, "[IotCfg]\nMqttUserPass=pw\n", 0644);
  ASSERT_EQ(init_iotconfig(), 1);
  // The file starts as 0644, and loading it through init_iotconfig is enough to narrow it to owner
  // access.
  EXPECT_EQ(mode_of(kIniPath), 0600u);
  ASSERT_EQ(iniSetString("IotCfg", "K", "1"), 1);
  // A write puts a new file in place of the old one, so the mode has to be right on the
  // replacement too.
  EXPECT_EQ(mode_of(kIniPath), 0600u);
  EXPECT_FALSE(root_->exists(std::string(kIniPath) + ".tmp"));
}

// A file beyond what the store holds (1 MiB) is read up to its last whole line within that
// size, said to be too large, and never rewritten: a rewrite would drop its tail.
TEST_F(ConfigTest, OversizedFileIsReadAsFarAsItFitsAndKeptAsItIs) {
  std::string content = "[IotCfg]\nMqttHost=broker.example\nMqttPort=1883\n";
  // Each padding line is a 63-byte comment, so it fills the file without adding keys.
  const std::string pad = "; " + std::string(60, '#') + "\n";
  while (content.size() <= (1U << 20) - 20) content += pad;
  content += "LastKey=cut-in-half-by-the-limit-and-never-read\n";
  content += pad;
  root_->write(kIniPath, content, 0600);
  ::testing::internal::CaptureStdout();
  // A file that is too large still counts as loaded, and the entries near its start can be read.
  EXPECT_EQ(iniFileLoad(kIniPath), 1);
  std::fflush(stdout);
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.find("no_ini_file"), std::string::npos) << said;
  EXPECT_NE(said.find(" ini_file_too_large: " + std::to_string(content.size())), std::string::npos) << said;
  EXPECT_EQ(get("MqttHost"), "broker.example");
  EXPECT_EQ(get("MqttPort"), "1883");
  EXPECT_EQ(get("LastKey"), "<absent>");
  // The key itself lies well within the held part; the set is refused because of the size of the
  // file.
  EXPECT_EQ(iniSetString("IotCfg", "MqttPort", "1884"), 0);
  EXPECT_EQ(ini(), content);
  EXPECT_EQ(get("MqttPort"), "1883");
}

}  // namespace
}  // namespace iottest
